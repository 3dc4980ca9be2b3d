#include "tokenizer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "checkpoint.h"
#include "common.h"

namespace gen {

namespace {

// The header's maximum token length, refused when no tokenizer has it.
void check_max_len(const std::string& path, int32_t max_len) {
  if (max_len <= 0 || max_len > (1 << 20)) {
    throw Failure("tokenizer " + path + ": impossible maximum token length " +
                  std::to_string(max_len));
  }
}

}  // namespace

Tokenizer::Tokenizer(const std::string& path, uint64_t vocab) {
  File file(path, "tokenizer");
  // A tokenizer of `vocab` tokens of at most max_len bytes has at most
  // 4 + vocab * (8 + max_len) bytes: a larger file, or one whose header
  // gives no possible max_len, is refused before it is read whole.
  if (file.size() >= 4) {
    int32_t max_len;
    file.read(0, 4, &max_len);
    check_max_len(path, max_len);
    uint64_t largest;
    if (!__builtin_mul_overflow(vocab, 8 + static_cast<uint64_t>(max_len), &largest) &&
        !__builtin_add_overflow(largest, 4, &largest) && file.size() > largest) {
      throw Failure("tokenizer " + path + " has " + std::to_string(file.size()) +
                    " bytes, more than the " + std::to_string(largest) + " that " +
                    std::to_string(vocab) + " tokens of at most " + std::to_string(max_len) +
                    " bytes take: it belongs to another model");
    }
  }
  std::vector<unsigned char> raw(file.size());
  file.read(0, raw.size(), raw.data());

  uint64_t at = 0;
  auto take = [&](void* dst, uint64_t n, uint64_t token) {
    if (raw.size() - at < n) {
      throw Failure("tokenizer " + path + " ends inside token " + std::to_string(token) + " of " +
                    std::to_string(vocab) +
                    " (truncated file, or a tokenizer for a smaller vocabulary)");
    }
    std::memcpy(dst, raw.data() + at, n);
    at += n;
  };
  if (raw.size() < 4) throw Failure("tokenizer " + path + " is too short for its header");
  int32_t max_len;
  take(&max_len, 4, 0);
  check_max_len(path, max_len);  // again: the file may have changed since
  pieces_.resize(vocab);
  scores_.resize(vocab);
  for (uint64_t t = 0; t < vocab; ++t) {
    int32_t len;
    take(&scores_[t], 4, t);
    take(&len, 4, t);
    if (len < 0 || len > max_len) {
      throw Failure("tokenizer " + path + ": token " + std::to_string(t) + " has length " +
                    std::to_string(len) + " (maximum " + std::to_string(max_len) + ")");
    }
    if (!std::isfinite(scores_[t])) {
      throw Failure("tokenizer " + path + ": token " + std::to_string(t) +
                    " has a score that is not a finite number");
    }
    pieces_[t].resize(static_cast<size_t>(len));
    take(pieces_[t].data(), static_cast<uint64_t>(len), t);
    ids_.emplace(pieces_[t], static_cast<uint32_t>(t));
  }
  if (at != raw.size()) {
    throw Failure("tokenizer " + path + " holds more than the model's " + std::to_string(vocab) +
                  " tokens (" + std::to_string(raw.size() - at) +
                  " bytes left over): it belongs to another model");
  }
}

Tokenizer load_tokenizer(const std::string& path, const std::string& model, uint64_t vocab) {
  if (!path.empty()) return Tokenizer(path, vocab);
  // A bare model file name has an empty parent path, which makes the lookup relative to the
  // current directory.
  const std::filesystem::path dir = std::filesystem::path(model).parent_path();
  try {
    return Tokenizer((dir / ("tok" + std::to_string(vocab) + ".bin")).string(), vocab);
  } catch (const Failure& e) {
    throw Failure(std::string(e.what()) +
                  " (with no -z the tokenizer is looked for beside the model; give its path with -z FILE)");
  }
}

uint32_t Tokenizer::byte_token(unsigned char b) const {
  char name[8];
  std::snprintf(name, sizeof name, "<0x%02X>", b);
  auto it = ids_.find(name);
  if (it == ids_.end()) {
    throw Failure(std::string("the tokenizer has no token for byte ") + name +
                  " needed by the prompt");
  }
  return it->second;
}

std::vector<uint32_t> Tokenizer::encode(const std::string& text) const {
  // BOS stays out of toks, so it can never take part in a merge.
  std::vector<uint32_t> out{kBos};
  if (text.empty()) return out;
  const std::string s = " " + text;
  std::vector<uint32_t> toks;
  for (size_t i = 0; i < s.size();) {
    // One UTF-8 character: a lead byte and its continuation bytes; a
    // malformed sequence falls back to single bytes.
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) len = 1;
    }
    auto it = ids_.find(s.substr(i, len));
    if (it != ids_.end()) {
      toks.push_back(it->second);
    } else {
      for (size_t k = 0; k < len; ++k)
        toks.push_back(byte_token(static_cast<unsigned char>(s[i + k])));
    }
    i += len;
  }
  // Merge the best-scoring adjacent pair until no pair forms a token; the
  // first of equally scored pairs wins.
  for (;;) {
    float best = -INFINITY;
    // toks.size() marks "no pair found", since a real pair starts at size - 2 at most.
    size_t best_at = toks.size();
    uint32_t best_id = 0;
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
      auto it = ids_.find(pieces_[toks[i]] + pieces_[toks[i + 1]]);
      if (it != ids_.end() && scores_[it->second] > best) {
        best = scores_[it->second];
        best_at = i;
        best_id = it->second;
      }
    }
    if (best_at == toks.size()) break;
    toks[best_at] = best_id;
    // Each pass shortens toks by one, so the loop ends.
    toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }
  out.insert(out.end(), toks.begin(), toks.end());
  return out;
}

std::string Tokenizer::decode(uint32_t prev, uint32_t token) const {
  if (token >= pieces_.size()) return {};
  std::string piece = pieces_[token];
  if (prev == kBos && !piece.empty() && piece[0] == ' ') piece.erase(0, 1);
  unsigned hex;
  char tail;
  // "<0x0A>" gives hex 10 and tail '>', and becomes a single newline byte.
  if (piece.size() == 6 && std::sscanf(piece.c_str(), "<0x%2X%c", &hex, &tail) == 2 &&
      tail == '>') {
    piece.assign(1, static_cast<char>(hex));
  }
  // Bytes from 0x80 up pass through, so a UTF-8 character split over several byte tokens is output
  // intact piece by piece.
  if (piece.size() == 1) {
    auto c = static_cast<unsigned char>(piece[0]);
    if (c < 0x20 && c != '\n' && c != '\t') return {};
    if (c == 0x7F) return {};
  }
  return piece;
}

}  // namespace gen
