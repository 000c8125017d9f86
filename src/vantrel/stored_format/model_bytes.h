// Byte level of the stored model format: a little-endian writer and a
// bounds-checked reader of its scalars and lists, shared by every format
// version, and the error every refusal of stored data raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zolbin/runtime/types.h"

namespace vantrel::model_bytes {

// Throws std::invalid_argument("invalid vantrel model data: " + what).
[[noreturn]] void fail(const std::string& what);

// Appends values to a byte string: integers little-endian, int as its 32-bit
// two's complement, bool as one byte 0/1, double as its IEEE-754 bits, and
// strings and lists as a 64-bit count followed by their items.
class Writer {
public:
    void put(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void put(bool v) { put(static_cast<std::uint8_t>(v ? 1 : 0)); }
    void put(std::uint32_t v);
    void put(std::uint64_t v);
    void put(int v) { put(static_cast<std::uint32_t>(v)); }
    void put(double v);
    void put(const std::string& s);
    void put(const zolbin::Vector& v);
    void put(const std::vector<bool>& v);
    void put(const std::vector<int>& v);
    void put(const std::vector<double>& v);
    void put(const std::vector<zolbin::Vector>& vs);
    void put(const std::vector<std::vector<int>>& lists);
    void put_count(std::size_t n) { put(static_cast<std::uint64_t>(n)); }
    void put_raw(const char* data, std::size_t size) { out_.append(data, size); }

    // Overwrites the 64-bit value written earlier at byte `offset`.
    void patch(std::size_t offset, std::uint64_t v);

    [[nodiscard]] std::size_t size() const { return out_.size(); }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Reads what Writer writes from a byte range it does not own. Every read
// checks the remaining length first and refuses with "truncated"; a flag
// other than 0 or 1 is refused too.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

    void get(std::uint8_t& v);
    void get(bool& v);
    void get(std::uint32_t& v);
    void get(std::uint64_t& v);
    void get(int& v);
    void get(double& v);
    void get(std::string& s);
    void get(zolbin::Vector& v);
    void get(std::vector<bool>& v);
    void get(std::vector<int>& v);
    void get(std::vector<double>& v);
    void get(std::vector<zolbin::Vector>& vs);
    void get(std::vector<std::vector<int>>& lists);
    // Reads `size` bytes as they are.
    std::string_view get_raw(std::size_t size);

    // A count of items that take at least `min_item_bytes` each; a count the
    // remaining data cannot hold is refused before anything is allocated.
    std::size_t get_count(std::size_t min_item_bytes);

private:
    void need(std::size_t n) const;
    [[nodiscard]] unsigned char byte_at(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }

    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace vantrel::model_bytes
