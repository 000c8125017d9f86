// The frame of the stored model format (magic, version, kind, checksum), the
// choice of reader by version, and the load that replaces the target model
// only once the whole data has been read and checked.
#include "vantrel/stored_format/serialization.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "vantrel/stored_format/model_bytes.h"
#include "vantrel/stored_format/model_checks.h"
#include "vantrel/stored_format/model_format_v1.h"
#include "vantrel/stored_format/model_format_v2.h"

namespace vantrel {

using model_bytes::fail;

namespace {

constexpr char kMagic[8] = {'V', 'A', 'N', 'T', 'R', 'E', 'L', 'M'};
constexpr std::size_t kVersionOffset = sizeof kMagic;
constexpr std::size_t kHeaderBytes = kVersionOffset + 4;
constexpr std::size_t kChecksumBytes = 8;

constexpr std::uint8_t kRegressor = 1;
constexpr std::uint8_t kClassifier = 2;

std::uint64_t fnv1a64(const char* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

std::uint8_t kind_of(const VantrelBase& model) {
    if (dynamic_cast<const VantrelClassifier*>(&model) != nullptr) return kClassifier;
    if (dynamic_cast<const VantrelRegressor*>(&model) != nullptr) return kRegressor;
    throw std::invalid_argument("serialize_model: unknown model class");
}

const char* kind_name(std::uint8_t kind) { return kind == kClassifier ? "classifier" : "regressor"; }

// Reads the body after the kind byte with the reader of `version` into a fresh
// model of the target's class, checks it, and only then moves it into place.
template <class Model>
void load(model_bytes::Reader& r, std::uint32_t version, Model& target) {
    Model fresh{VantrelConfig()};
    if (version == 1) {
        model_format_v1::read(r, fresh);
    } else {
        model_format_v2::read(r, fresh);
    }
    model_checks::check_loaded_model(fresh);
    fresh.round_hook = std::move(target.round_hook);
    // Moving vectors, matrices and the hook allocates nothing, so this cannot
    // stop halfway; the use guard's assignment keeps the target's own state.
    target = std::move(fresh);
    target.ensemble_changed();
}

}  // namespace

std::string serialize_model(const VantrelBase& model) {
    const std::uint8_t kind = kind_of(model);
    model_bytes::Writer w;
    w.put_raw(kMagic, sizeof kMagic);
    w.put(kModelFormatVersion);
    w.put(kind);
    model_format_v2::write(model, w);
    const std::string& body = w.bytes();
    w.put(fnv1a64(body.data(), body.size()));
    return std::move(w.bytes());
}

void deserialize_model(std::string_view bytes, VantrelBase& model) {
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        fail("this is not a saved vantrel model");
    }
    if (bytes.size() < kHeaderBytes) fail("truncated");
    std::uint32_t version = 0;
    {
        model_bytes::Reader header(bytes.substr(kVersionOffset, 4));
        header.get(version);
    }
    if (version > kModelFormatVersion) {
        throw std::invalid_argument("vantrel model data has format version " + std::to_string(version) +
                                    ", newer than the supported version " + std::to_string(kModelFormatVersion) +
                                    "; load it with a newer vantrel");
    }
    if (version == 0) fail("format version 0 does not exist");
    if (bytes.size() < kHeaderBytes + kChecksumBytes) fail("truncated");
    const std::size_t body_size = bytes.size() - kChecksumBytes;
    std::uint64_t stored = 0;
    {
        model_bytes::Reader tail(bytes.substr(body_size));
        tail.get(stored);
    }
    if (stored != fnv1a64(bytes.data(), body_size)) fail("checksum mismatch (the data is truncated or corrupted)");

    model_bytes::Reader r(bytes.substr(kHeaderBytes, body_size - kHeaderBytes));
    std::uint8_t kind = 0;
    r.get(kind);
    if (kind != kRegressor && kind != kClassifier) fail("unknown model kind " + std::to_string(kind));
    const std::uint8_t expected = kind_of(model);
    if (kind != expected) {
        throw std::invalid_argument(std::string("vantrel model data holds a ") + kind_name(kind) +
                                    ", which cannot be loaded into a " + kind_name(expected));
    }
    if (kind == kClassifier) {
        load(r, version, static_cast<VantrelClassifier&>(model));
    } else {
        load(r, version, static_cast<VantrelRegressor&>(model));
    }
}

}  // namespace vantrel
