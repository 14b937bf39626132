// The single-instance name of a data directory. The hash follows the way the path's own hash reads a path, so
// that every spelling of one folder (a "." piece, a doubled separator) gives one name.
#include <bit>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "brivel/platform/single_instance.hpp"

namespace brivel::platform {
namespace {

// SipHash with `compression_rounds` rounds per block and `finishing_rounds` at the end, keys zero, over a
// stream of bytes fed in pieces.
template <int compression_rounds, int finishing_rounds>
class SipHasher {
public:
    void write(std::string_view bytes) {
        for (unsigned char byte : bytes) {
            tail_ |= std::uint64_t{byte} << (8 * (length_ % 8));
            ++length_;
            if (length_ % 8 == 0) {
                compress(tail_);
                tail_ = 0;
            }
        }
    }

    void write_u64(std::uint64_t value) {
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
        write(std::string_view(bytes, 8));
    }

    std::uint64_t finish() {
        compress(tail_ | (std::uint64_t{length_ & 0xff} << 56));
        v2_ ^= 0xff;
        for (int i = 0; i < finishing_rounds; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void compress(std::uint64_t block) {
        v3_ ^= block;
        for (int i = 0; i < compression_rounds; ++i) round();
        v0_ ^= block;
    }

    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_ = 0x736f6d6570736575;
    std::uint64_t v1_ = 0x646f72616e646f6d;
    std::uint64_t v2_ = 0x6c7967656e657261;
    std::uint64_t v3_ = 0x7465646279746573;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;

// The kinds of path prefix, numbered as their hash writes them.
enum class PrefixKind : std::uint64_t {
    Verbatim = 0,
    VerbatimUnc = 1,
    VerbatimDisk = 2,
    Device = 3,
    Unc = 4,
    Disk = 5
};

struct Prefix {
    PrefixKind kind;
    std::size_t length;              // bytes of the path the prefix takes
    std::string_view first, second;  // the named parts (server and share, or the single name)
    char drive = 0;                  // upper case, for the drive kinds
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}
bool is_verbatim_separator(char c) {
    return c == '\\';
}

bool has_drive(std::string_view path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}
char upper_drive(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The piece before the first separator and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (verbatim ? is_verbatim_separator(path[i]) : is_separator(path[i])) {
            return {path.substr(0, i), path.substr(i + 1)};
        }
    }
    return {path, {}};
}

std::size_t named_length(std::size_t marker, std::string_view first, std::string_view second) {
    return marker + first.size() + (second.empty() ? 0 : 1 + second.size());
}

std::optional<Prefix> parse_prefix(std::string_view path) {
    // A verbatim prefix keeps its meaning only when written with backslashes.
    if (path.starts_with(R"(\\?\)")) {
        const auto rest = path.substr(4);
        if (rest.starts_with(R"(UNC\)")) {
            const auto [server, after_server] = next_component(rest.substr(4), true);
            const auto share = next_component(after_server, true).first;
            return Prefix{PrefixKind::VerbatimUnc, named_length(8, server, share), server, share};
        }
        if (has_drive(rest) && (rest.size() == 2 || is_verbatim_separator(rest[2]))) {
            return Prefix{PrefixKind::VerbatimDisk, 6, {}, {}, upper_drive(rest[0])};
        }
        const auto name = next_component(rest, true).first;
        return Prefix{PrefixKind::Verbatim, 4 + name.size(), name, {}};
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        const auto rest = path.substr(2);
        if (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1])) {
            const auto name = next_component(rest.substr(2), false).first;
            return Prefix{PrefixKind::Device, 4 + name.size(), name, {}};
        }
        const auto [server, after_server] = next_component(rest, false);
        const auto share = next_component(after_server, false).first;
        if (server.empty() || share.empty()) return std::nullopt;
        return Prefix{PrefixKind::Unc, named_length(2, server, share), server, share};
    }
    if (has_drive(path)) return Prefix{PrefixKind::Disk, 2, {}, {}, upper_drive(path[0])};
    return std::nullopt;
}

void hash_prefix(SipHasher13& hasher, const Prefix& prefix) {
    hasher.write_u64(static_cast<std::uint64_t>(prefix.kind));
    const auto write_named = [&hasher](std::string_view part) {
        hasher.write_u64(part.size());
        hasher.write(part);
    };
    switch (prefix.kind) {
        case PrefixKind::Disk:
        case PrefixKind::VerbatimDisk:
            hasher.write(std::string_view(&prefix.drive, 1));
            break;
        case PrefixKind::Verbatim:
        case PrefixKind::Device:
            write_named(prefix.first);
            break;
        case PrefixKind::VerbatimUnc:
        case PrefixKind::Unc:
            write_named(prefix.first);
            write_named(prefix.second);
            break;
    }
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    SipHasher13 hasher;
    hasher.write(bytes);
    return hasher.finish();
}

std::string single_instance_name(std::string_view data_dir) {
    SipHasher13 hasher;
    const auto prefix = parse_prefix(data_dir);
    bool verbatim = false;
    if (prefix) {
        hash_prefix(hasher, *prefix);
        verbatim = prefix->kind == PrefixKind::Verbatim || prefix->kind == PrefixKind::VerbatimUnc ||
                   prefix->kind == PrefixKind::VerbatimDisk;
        data_dir.remove_prefix(std::min(prefix->length, data_dir.size()));
    }

    // Each piece between separators, without the separators; a "." piece right after a separator is skipped,
    // except after a verbatim prefix, where "." is a name like any other.
    std::uint64_t counter = 0;
    const auto write_piece = [&](std::string_view piece) {
        if (piece.empty()) return;
        hasher.write(piece);
        counter = std::rotr(counter + piece.size(), 2);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < data_dir.size(); ++i) {
        if (!(verbatim ? is_verbatim_separator(data_dir[i]) : is_separator(data_dir[i]))) continue;
        write_piece(data_dir.substr(start, i - start));
        start = i + 1;
        if (!verbatim) {
            const auto tail = data_dir.substr(start);
            if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && is_separator(tail[1]))) start += 1;
        }
    }
    if (start < data_dir.size()) write_piece(data_dir.substr(start));
    hasher.write_u64(counter);
    return fmt::format("{}{:016x}", single_instance_prefix, hasher.finish());
}

}  // namespace brivel::platform
