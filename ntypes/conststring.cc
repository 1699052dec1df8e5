/*
 * Gives the size of the view alone, without the borrowed bytes.
 */
#include "ntypes/conststring.h"

unsigned ConstString::ObjSizeOf() const { return sizeof(*this); }
