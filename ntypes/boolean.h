#ifndef NTYPES_BOOLEAN_H
#define NTYPES_BOOLEAN_H

// The library's two-valued type: 0 is false and 1 is true. Where an operation
// takes a Boolean flag, only the value 1 switches the behaviour on.
typedef int Boolean;

#endif
