#ifndef NTYPES_PWHASH_H
#define NTYPES_PWHASH_H

#include "ntypes/string.h"

// The password digest: out becomes the 16-byte MD5 digest of all Len()
// bytes of password (zero bytes included) and the result is out. No salt and
// nothing else takes part, so equal passwords always give equal digests: the
// daemon compares the base64 text of this digest that a client sends with
// the text that it stored for the user.
String& PWhash(const StringBase& password, String& out);

#endif
