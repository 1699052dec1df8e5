// The text operations that every request and record goes through.

#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"
#include "ntypes/string.h"

namespace {

const char target[] = "strings";

// Whether the view lies inside the n bytes at p: chops only point into what
// they were taken from.
bool Inside(const StringBase& piece, const unsigned char* p, size_t n) {
  return piece.Len() == 0 ||
         (piece.TouChars() >= p && piece.TouChars() + piece.Len() <= p + n);
}

void Words(const unsigned char* data, size_t size, Boolean quotes) {
  ConstString rest(data, static_cast<unsigned>(size)), word;
  unsigned before = rest.Len();
  while (rest.ChopWord(word, quotes) == 0) {
    if (!Inside(word, data, size) || rest.Len() >= before)
      FuzzFail(target, "ChopWord took no word off \"" + Str(rest) + "\"");
    if (!quotes)
      for (unsigned i = 0; i < word.Len(); i++)
        if (word.uChar(i) <= 32) FuzzFail(target, "blank in word " + Str(word));
    // A String target gets the same bytes as a borrowing one.
    ConstString again(data + (size - before), before);
    String copy;
    again.ChopWord(copy, quotes);
    if (copy != word) FuzzFail(target, "ChopWord into a String differs");
    before = rest.Len();
  }
  if (word.Len() != 0) FuzzFail(target, "ChopWord failed with a word");
  for (unsigned i = 0; i < rest.Len(); i++)
    if (rest.uChar(i) > 32) FuzzFail(target, "ChopWord left a word behind");
}

void Lines(const unsigned char* data, size_t size, char separator) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConstString rest(data, static_cast<unsigned>(size)), line;
  std::string joined;
  bool first = true;
  while (rest.ChopLine(line, separator) == 0) {
    if (!Inside(line, data, size)) FuzzFail(target, "ChopLine out of its text");
    if (!first) joined += separator;
    joined += Str(line);
    first = false;
  }
  if (size > 0 && data[size - 1] == static_cast<unsigned char>(separator))
    joined += separator;
  if (joined != text)
    FuzzFail(target, "ChopLine lost bytes of \"" + text + "\"");

  ConstString stream(data, static_cast<unsigned>(size));
  joined.clear();
  while (stream.StreamedChopLine(line, separator) == 0)
    joined += Str(line) + separator;
  if (line.Len() != 0) FuzzFail(target, "StreamedChopLine gave a part line");
  joined += Str(stream);
  if (joined != text) FuzzFail(target, "StreamedChopLine lost bytes");
}

void Base64(const unsigned char* data, size_t size) {
  String decoded(data, static_cast<unsigned>(size));
  decoded.PemDecode();
  if (decoded.Len() > size * 3 / 4 + 3) FuzzFail(target, "PemDecode grew");

  String round(data, static_cast<unsigned>(size));
  round.PemEncode();
  round.PemDecode();
  if (round != ConstString(data, static_cast<unsigned>(size)))
    FuzzFail(target, "PemDecode does not undo PemEncode");
}

}  // namespace

// The first byte picks the separator for the line chops; the whole input is
// the text.
int FuzzStrings(const unsigned char* data, size_t size) {
  char separator = size > 0 ? static_cast<char>(data[0]) : '\n';
  Words(data, size, 0);
  Words(data, size, 1);
  Lines(data, size, separator);
  Lines(data, size, '\n');
  Base64(data, size);
  return 0;
}
