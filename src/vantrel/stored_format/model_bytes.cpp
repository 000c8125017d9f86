// Little-endian encoding of the stored model format's scalars and lists.
#include "vantrel/stored_format/model_bytes.h"

#include <cstring>
#include <stdexcept>

namespace vantrel::model_bytes {

// Turns values into bytes and back through two mirrored sets of overloads. List overloads write or
// read a count and then hand each item to its own overload, so nested lists need no extra format
// rules. The data carries no type tags, so a caller must get values in the order and with the
// types they were put. Reader moves one cursor, pos_, forward, and a refusal throws through fail,
// possibly leaving a list partly filled.
void fail(const std::string& what) { throw std::invalid_argument("invalid vantrel model data: " + what); }

void Writer::put(std::uint32_t v) {
    char b[4];
    // Shifts make the result independent of the host's byte order: 0x01020304 is stored as 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    out_.append(b, 4);
}

void Writer::put(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    out_.append(b, 8);
}

void Writer::put(double v) {
    std::uint64_t bits = 0;
    // Copying the bits, not converting the value, keeps -0.0 and NaN payloads intact.
    std::memcpy(&bits, &v, sizeof bits);
    put(bits);
}

void Writer::put(const std::string& s) {
    put_count(s.size());
    out_.append(s);
}

void Writer::put(const zolbin::Vector& v) {
    put_count(static_cast<std::size_t>(v.size()));
    for (Eigen::Index i = 0; i < v.size(); ++i) put(v[i]);
}

void Writer::put(const std::vector<bool>& v) {
    put_count(v.size());
    for (const bool x : v) put(x);
}

void Writer::put(const std::vector<int>& v) {
    put_count(v.size());
    for (const int x : v) put(x);
}

void Writer::put(const std::vector<double>& v) {
    put_count(v.size());
    for (const double x : v) put(x);
}

void Writer::put(const std::vector<zolbin::Vector>& vs) {
    put_count(vs.size());
    for (const zolbin::Vector& v : vs) put(v);
}

void Writer::put(const std::vector<std::vector<int>>& lists) {
    put_count(lists.size());
    for (const std::vector<int>& l : lists) put(l);
}

// Changes bytes in place without growing the string, so offset + 8 must not exceed size();
// operator[] does not check this.
void Writer::patch(std::size_t offset, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_[offset + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}

void Reader::need(std::size_t n) const {
    // Comparing with what remains avoids the sum pos_ + n, which could wrap for a huge n.
    if (remaining() < n) fail("truncated");
}

void Reader::get(std::uint8_t& v) {
    need(1);
    v = static_cast<std::uint8_t>(data_[pos_++]);
}

void Reader::get(bool& v) {
    std::uint8_t b = 0;
    get(b);
    if (b > 1) fail("a flag holds " + std::to_string(b) + " instead of 0 or 1");
    v = b == 1;
}

void Reader::get(std::uint32_t& v) {
    need(4);
    // The loop only ORs bits in, so v must start at 0.
    v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte_at(pos_ + i)) << (8 * i);
    pos_ += 4;
}

void Reader::get(std::uint64_t& v) {
    need(8);
    v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte_at(pos_ + i)) << (8 * i);
    pos_ += 8;
}

void Reader::get(int& v) {
    std::uint32_t u = 0;
    get(u);
    v = static_cast<int>(u);
}

void Reader::get(double& v) {
    std::uint64_t bits = 0;
    get(bits);
    std::memcpy(&v, &bits, sizeof v);
}

void Reader::get(std::string& s) {
    const std::size_t n = get_count(1);
    s.assign(get_raw(n));
}

void Reader::get(zolbin::Vector& v) {
    const std::size_t n = get_count(8);
    v.resize(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) get(v[static_cast<Eigen::Index>(i)]);
}

void Reader::get(std::vector<bool>& v) {
    v.resize(get_count(1));
    for (std::size_t i = 0; i < v.size(); ++i) {
        // std::vector<bool> has no bool& to its elements, so each flag passes through a local.
        bool x = false;
        get(x);
        v[i] = x;
    }
}

void Reader::get(std::vector<int>& v) {
    v.resize(get_count(4));
    for (int& x : v) get(x);
}

void Reader::get(std::vector<double>& v) {
    v.resize(get_count(8));
    for (double& x : v) get(x);
}

void Reader::get(std::vector<zolbin::Vector>& vs) {
    // Even an empty inner vector takes 8 bytes for its count, hence the minimum of 8.
    vs.resize(get_count(8));
    for (zolbin::Vector& v : vs) get(v);
}

void Reader::get(std::vector<std::vector<int>>& lists) {
    lists.resize(get_count(8));
    for (std::vector<int>& l : lists) get(l);
}

std::string_view Reader::get_raw(std::size_t size) {
    need(size);
    // The view points into the caller's buffer and must not outlive it.
    const std::string_view out = data_.substr(pos_, size);
    pos_ += size;
    return out;
}

std::size_t Reader::get_count(std::size_t min_item_bytes) {
    std::uint64_t n = 0;
    get(n);
    // Division avoids overflow in n * min_item_bytes, which must not be 0: with 20 bytes left and
    // 8-byte items, 20 / 8 = 2, so a count of 3 is refused.
    if (n > remaining() / min_item_bytes) fail("truncated (a length exceeds the remaining data)");
    return static_cast<std::size_t>(n);
}

}  // namespace vantrel::model_bytes
