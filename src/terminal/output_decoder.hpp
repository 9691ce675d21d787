#pragma once
// Shell output to browser text: the bytes of the channel are cut into UTF-8 characters the way
// a rune reader does. A byte that does not begin a valid sequence becomes "@", and so does a
// real U+FFFD; a character split across two reads is held back until it is whole, so every
// piece of output is valid UTF-8 made of whole characters.
#include <string>
#include <string_view>

namespace terminal {

class OutputDecoder {
  public:
    // Appends the characters of the next read to out; an incomplete character at the end of
    // data is kept for the next call.
    void Feed(std::string_view data, std::string& out);
    // End of stream: a held-back incomplete character can no longer complete; each of its
    // bytes becomes "@".
    void Finish(std::string& out);
    bool Holding() const { return held_.size() != 0; }

  private:
    std::string held_;  // at most 3 bytes: the start of a character
};

}  // namespace terminal
