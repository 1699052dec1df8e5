/*
 * Writes the MD5 digest of the password's bytes into out.
 */
#include "ntypes/pwhash.h"

#include "ntypes/md5.h"

String& PWhash(const StringBase& password, String& out) {
  MDFive md5;
  md5.Update(password.TouChars(), static_cast<int>(password.Len()));
  md5.Final(out);
  return out;
}
