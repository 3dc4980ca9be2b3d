// Entry points of direct file reading.
#pragma once

#include <cstdint>

namespace vok::direct {

int64_t open_handle(const uint16_t* path);
int32_t close_handle(int64_t handle);
// A zero len returns OK before dst or handle is checked; a range ending past the size recorded at
// open gives ERR_RANGE, unread.
int32_t read_at(int64_t handle, uint64_t offset, uint64_t len, void* dst, uint64_t piece_bytes,
                uint64_t threads);
int32_t read_direct(const uint16_t* path, uint64_t offset, uint64_t len, void* dst,
                    uint64_t piece_bytes, uint64_t threads);

}  // namespace vok::direct
