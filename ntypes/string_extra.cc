// The less travelled operations of String: escaping for URLs and shells,
// hexadecimal dumps, search-and-replace, case changes and size and pointer
// formatting.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ntypes/fatal.h"
#include "ntypes/string.h"

static const char upper_hex[] = "0123456789ABCDEF";
static const char lower_hex[] = "0123456789abcdef";

// The value of a hexadecimal digit. Nothing is rejected: a byte that is no
// digit yields whatever the formula gives, and the caller keeps 8 bits.
static inline unsigned HexValue(unsigned char c) {
  return c <= 64 ? c - 48u : (c & ~32u) - 55u;
}

static inline unsigned char HexByte(unsigned char high, unsigned char low) {
  return static_cast<unsigned char>(16 * HexValue(high) + HexValue(low));
}

// The bytes a shell gives a meaning of its own.
static bool ShellSpecial(unsigned char c) {
  static const char special[] = "&;`'\"|*?~<>^()[]{}$\\\n";
  return c != 0 && memchr(special, c, sizeof(special) - 1) != nullptr;
}

// How many bytes Escape makes of c.
static inline unsigned EscapedWidth(unsigned char c) {
  return (c < 32 || c == '+' || c == '%') ? 3 : 1;
}

void String::Escape() {
  unsigned grown = 0;
  for (unsigned i = 0; i < len; i++) grown += EscapedWidth(data[i]);
  if (grown == len) {
    // Only blanks (or nothing) to change: no byte moves.
    SwapChars(' ', '+');
    return;
  }
  EnsureFreeOnEnd(grown - len);
  unsigned char* t = Bytes();
  // From the back: every byte's output lies at or after the byte itself, so
  // nothing is overwritten before it has been read.
  unsigned out = grown;
  for (unsigned i = len; i-- > 0;) {
    unsigned char c = t[i];
    if (c < 32) {
      t[--out] = upper_hex[c & 15];
      t[--out] = upper_hex[c >> 4];
      t[--out] = '%';
    } else if (c == '+') {
      t[--out] = 'b';
      t[--out] = '2';
      t[--out] = '%';
    } else if (c == '%') {
      t[--out] = '5';
      t[--out] = '2';
      t[--out] = '%';
    } else {
      t[--out] = c == ' ' ? '+' : c;
    }
  }
  len = grown;
  Terminate();
  hash = 0;
}

void String::UnEscape() {
  unsigned char* t = Bytes();
  unsigned out = 0;
  for (unsigned i = 0; i < len; i++) {
    unsigned char c = t[i];
    if (c == '%' && i + 2 < len) {
      t[out++] = HexByte(t[i + 1], t[i + 2]);
      i += 2;
    } else {
      // A "%" too near the end to have two digits stays as it is.
      t[out++] = c == '+' ? ' ' : c;
    }
  }
  len = out;
  Terminate();
  hash = 0;
}

void String::Escape_Shell() {
  unsigned grown = len;
  for (unsigned i = 0; i < len; i++) grown += ShellSpecial(data[i]);
  if (grown == len) return;
  EnsureFreeOnEnd(grown - len);
  unsigned char* t = Bytes();
  unsigned out = grown;
  for (unsigned i = len; i-- > 0;) {
    unsigned char c = t[i];
    t[--out] = c;
    if (ShellSpecial(c)) t[--out] = '\\';
  }
  len = grown;
  Terminate();
  hash = 0;
}

void String::HexDump() {
  if (len == 0) return;
  EnsureFreeOnEnd(len);
  unsigned char* t = Bytes();
  for (unsigned i = len; i-- > 0;) {
    unsigned char c = t[i];
    t[2 * i + 1] = upper_hex[c & 15];
    t[2 * i] = upper_hex[c >> 4];
  }
  len *= 2;
  Terminate();
  hash = 0;
}

void String::HexDumpDecode() {
  unsigned char* t = Bytes();
  unsigned pairs = len / 2;
  for (unsigned i = 0; i < pairs; i++) t[i] = HexByte(t[2 * i], t[2 * i + 1]);
  len = pairs;
  Terminate();
  hash = 0;
}

void String::Replace(const StringBase& from, const StringBase& to) {
  // An empty pattern would be found everywhere, for ever.
  if (from.Len() == 0) return;
  unsigned at = FindStr(from, 0);
  if (at == NOT_FOUND) return;
  // Built aside, since from and to may be pieces of this very text.
  String result(len + (to.Len() > from.Len() ? to.Len() - from.Len() : 0) + 1,
                0);
  unsigned done = 0;
  while (at != NOT_FOUND) {
    result.AppendData(data + done, at - done);
    result.Append1(to);
    done = at + from.Len();
    at = FindStr(from, done);
  }
  result.AppendData(data + done, len - done);
  TakeBuffer(result);
}

void String::Remove(unsigned pos, unsigned n) {
  ASSERT(n <= len && pos <= len - n, "string_extra");
  unsigned char* t = Bytes();
  memmove(t + pos, t + pos + n, len - pos - n);
  len -= n;
  Terminate();
  hash = 0;
}

void String::UpperCase() {
  unsigned char* t = Bytes();
  for (unsigned i = 0; i < len; i++) {
    if (t[i] >= 'a' && t[i] <= 'z') t[i] -= 32;
  }
  hash = 0;
}

void String::ProperCase(char separator) {
  unsigned char* t = Bytes();
  const unsigned char sep = static_cast<unsigned char>(separator);
  for (unsigned i = 0; i < len; i++) {
    if (i == 0 || t[i - 1] == sep) {
      if (t[i] >= 'a' && t[i] <= 'z') t[i] -= 32;
    } else if (t[i] >= 'A' && t[i] <= 'Z') {
      t[i] += 32;
    }
  }
  hash = 0;
}

void String::AppendKb(int bytes) {
  unsigned count = bytes < 0 ? 0 : static_cast<unsigned>(bytes);
  char unit;
  unsigned whole, below;  // below: the rest, in units of the next smaller unit
  if (count < 1048576u) {
    unit = 'K';
    whole = count >> 10;
    below = count & 1023;
  } else if (count < 1073741824u) {
    unit = 'M';
    whole = count >> 20;
    below = (count >> 10) & 1023;
  } else {
    unit = 'G';
    whole = count >> 30;
    below = (count >> 20) & 1023;
  }
  unsigned hundredths = below * 100 / 1024;
  if (hundredths % 10 > 4) {
    hundredths += 10;
    if (hundredths > 99) {
      hundredths = 0;
      whole++;
    }
  }
  AppendInt(static_cast<int>(whole), 0, ' ');
  char tail[] = {'.', static_cast<char>('0' + hundredths / 10), unit, 'b'};
  AppendData(tail, sizeof(tail));
}

void String::AppendPtr(void* p) {
  uintptr_t value = reinterpret_cast<uintptr_t>(p);
  char text[2 + 2 * sizeof(void*)];
  text[0] = '0';
  text[1] = 'x';
  for (unsigned i = sizeof(text); i-- > 2;) {
    text[i] = lower_hex[value & 15];
    value >>= 4;
  }
  AppendData(text, sizeof(text));
}

String ptr2String(void* p) {
  char text[64];
  int n = snprintf(text, sizeof(text), "%p", p);
  return String(text, static_cast<unsigned>(n));
}

String Boolean2String(Boolean b) { return String(b != 0 ? "yes" : "no"); }
