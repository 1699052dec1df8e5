#ifndef NTYPES_CONSTSTRING_H
#define NTYPES_CONSTSTRING_H

// ConstString: a view that borrows. It points at bytes owned elsewhere and
// copies nothing; they need not be followed by a 0 byte.
//
// The owner must keep the bytes alive and unchanged while the view is in
// use. A view into a String dies when that String is destroyed or assigned,
// or when an append slides or grows its buffer (any append may).
//
// The usual pattern: take a ConstString over a String (sharing its bytes and
// cached hash) and chop words off the ConstString, leaving the String as it
// is:
//
//   ConstString rest(line), word;
//   while (rest.ChopWord(word, 1 /* quotes */) == 0) ...

#include <string.h>

#include "ntypes/stringbase.h"

class ConstString : public StringBase {
 public:
  // The empty view.
  ConstString() {}
  // Over a zero-terminated text (its strlen); hash not known.
  ConstString(const char* text)
      : StringBase(reinterpret_cast<const unsigned char*>(text), strlen(text),
                   0) {}
  ConstString(const unsigned char* text)
      : StringBase(text, strlen(reinterpret_cast<const char*>(text)), 0) {}
  // Over n bytes at p.
  ConstString(const unsigned char* p, unsigned n) : StringBase(p, n, 0) {}
  ConstString(const char* p, unsigned n)
      : StringBase(reinterpret_cast<const unsigned char*>(p), n, 0) {}
  // Over the bytes of another view, sharing its cached hash.
  ConstString(const StringBase& other)
      : StringBase(other.TouChars(), other.Len(), other.HashHint()) {}
  ConstString(const ConstString& other) : StringBase(other) {}

  // Points at the other view's bytes, sharing its cached hash.
  ConstString& operator=(const StringBase& other) {
    Set(other.TouChars(), other.Len(), other.HashHint());
    return *this;
  }
  ConstString& operator=(const ConstString& other) {
    Set(other.TouChars(), other.Len(), other.HashHint());
    return *this;
  }
  // Points at a zero-terminated text.
  ConstString& operator=(const char* text) {
    Set(reinterpret_cast<const unsigned char*>(text), strlen(text), 0);
    return *this;
  }

  ~ConstString() override {}

  unsigned ObjSizeOf() const override;

  // Points at n bytes at p with hash h; nothing is copied.
  void Set(const unsigned char* p, unsigned n, unsigned h) override {
    data = p != nullptr ? p : empty_text;
    len = n;
    hash = h;
  }
  Boolean WillCopy() override { return 0; }
};

#endif
