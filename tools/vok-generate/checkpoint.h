// Checkpoint and raw-file loading through the library's direct reader
// (vok_open / vok_read_at / vok_close).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gen {

// One file opened through vok_open; closed by the destructor.
class File {
 public:
  // `what` names the file in messages ("checkpoint", "tokenizer").
  File(const std::string& path, const char* what);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t size() const { return size_; }
  // Reads [offset, offset + len) into dst with one vok_read_at call.
  void read(uint64_t offset, uint64_t len, void* dst) const;

 private:
  std::string path_;
  std::string what_;
  int64_t handle_ = 0;
  uint64_t size_ = 0;
};

// The seven header values, checked, with the derived sizes.
struct Config {
  uint64_t dim = 0, hidden_dim = 0, n_layers = 0, n_heads = 0, n_kv_heads = 0, vocab_size = 0,
           seq_len = 0;
  bool shared_classifier = true;  // header vocab_size > 0: logits use the token embedding
  uint64_t head_size = 0, kv_dim = 0;
  uint64_t file_bytes = 0;  // the exact file size the header implies
};

// Checks the raw header against the file size; throws Failure with a message
// naming the first problem (non-positive or inconsistent sizes, overflow,
// a file shorter or longer than the header describes).
Config parse_header(const int32_t raw[7], uint64_t file_size);

// All tensors as f32, in file order. wcls is empty when the classifier is
// the token embedding.
struct Checkpoint {
  Config cfg;
  std::vector<float> token_embedding, rms_att, wq, wk, wv, wo, rms_ffn, w1, w2, w3, rms_final, wcls;
};

// Reads and checks a checkpoint: one read per tensor; every weight must be
// finite.
Checkpoint load_checkpoint(const std::string& path);

}  // namespace gen
