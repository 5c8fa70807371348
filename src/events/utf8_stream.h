#pragma once
// Turns the event stream's body, which arrives in chunks of bytes cut
// anywhere, into UTF-8 text. Invalid input becomes U+FFFD (one for each
// maximal ill-formed subsequence), while a sequence that is merely cut off
// at the end of a chunk is held back and decoded whole with the next chunk,
// so a character split by the network is not mistaken for a broken one.
// One decoder per stream; used by the thread that reads the stream.

#include <string>
#include <string_view>

namespace nimbrel {

class Utf8StreamDecoder {
 public:
  // The text of the bytes so far; an incomplete sequence at the end waits
  // for the next call.
  std::string decode(std::string_view bytes);
  // Bytes held back from the last call.
  std::size_t pending() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace nimbrel
