#pragma once
// Tells, piece by piece, when the first JSON value of a stream may have
// ended, so the envelope is decoded once instead of after every piece. It
// follows nesting and strings only; validity is the decoder's business.
#include <string_view>

namespace quenvar::api {

class firstValueScanner {
public:
  // True once the bytes fed so far may hold the whole first value: its
  // closing bracket, the last letter of null, or a first byte that cannot
  // start an object or null (the decoder then refuses it at once).
  bool feed(std::string_view piece);

private:
  bool started_ = false;
  bool done_ = false;
  char first_ = 0;
  int depth_ = 0;
  int literalSeen_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

} // namespace quenvar::api
