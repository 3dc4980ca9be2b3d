// The byte-pair tokenizer of the checkpoint format: one piece and one merge
// score per token id.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace gen {

constexpr uint32_t kBos = 1;

class Tokenizer {
 public:
  // Reads the tokenizer file (one vok_read_at); it must hold exactly `vocab`
  // tokens. Throws Failure on a truncated file, a vocabulary mismatch or
  // impossible lengths.
  Tokenizer(const std::string& path, uint64_t vocab);

  // BOS followed by the prompt's tokens (none for an empty prompt). A space
  // is put in front of the prompt; characters start as single tokens (UTF-8
  // bytes without a token of their own as <0xHH> tokens), then the adjacent
  // pair whose concatenation has the highest score is merged until none can
  // be.
  std::vector<uint32_t> encode(const std::string& text) const;

  // The bytes token prints after `prev`: a piece right after BOS loses a
  // leading space, <0xHH> is the raw byte HH; control bytes print nothing.
  std::string decode(uint32_t prev, uint32_t token) const;

  uint64_t size() const { return pieces_.size(); }

 private:
  uint32_t byte_token(unsigned char b) const;

  std::vector<std::string> pieces_;
  std::vector<float> scores_;
  std::unordered_map<std::string, uint32_t> ids_;  // first id of each piece
};

// The tokenizer at `path` or, when `path` is empty, tok{vocab}.bin beside
// `model`; a failure with the latter tells how to name the file (-z).
Tokenizer load_tokenizer(const std::string& path, const std::string& model, uint64_t vocab);

}  // namespace gen
