#include "vantrel_subtitles/core/parakeet/model_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "vantrel_subtitles/core/file_descriptor.h"
#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;

// The feature size of the GigaAM front end, which the library switches to for
// a model that says it is one.
constexpr std::int64_t GIGA_AM_FEATURE_DIM = 64;

// Longest text field read from a model; anything longer is not metadata.
constexpr std::uint64_t MAX_TEXT_BYTES = 64 * 1024 * 1024;

class Malformed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A model file that is a folder, a named pipe, a device or a socket; the
// message says which ("is a named pipe, not a file").
class NotAFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

NotAFile not_a_file(mode_t mode) {
    const char* kind = "an entry of another kind";
    if (S_ISDIR(mode)) kind = "a folder";
    if (S_ISFIFO(mode)) kind = "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) kind = "a device";
    if (S_ISSOCK(mode)) kind = "a socket";
    return NotAFile(std::string("is ") + kind + ", not a file");
}

// A model file open for reading, which is a regular file. Anything else is
// refused before it is opened, after following links: opening a named pipe
// waits for a writer that never comes, and a device such as /dev/zero never
// ends. The open descriptor is looked at again, so an entry swapped in
// between is refused as well; O_NONBLOCK keeps that open from waiting.
class RegularFile {
public:
    explicit RegularFile(const fs::path& path) {
        struct stat named {};
        if (::stat(path.c_str(), &named) != 0) throw std::runtime_error("cannot be opened: " + system_message(errno));
        if (!S_ISREG(named.st_mode)) throw not_a_file(named.st_mode);
        descriptor_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (descriptor_.get() < 0) throw std::runtime_error("cannot be opened: " + system_message(errno));
        struct stat opened {};
        if (::fstat(descriptor_.get(), &opened) != 0) {
            throw std::runtime_error("cannot be read: " + system_message(errno));
        }
        if (!S_ISREG(opened.st_mode)) throw not_a_file(opened.st_mode);
        size_ = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
    }

    // The size when it was opened.
    std::uint64_t size() const { return size_; }

    // Up to `length` bytes from `offset`; fewer only where the file ends.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t length) const {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(descriptor_.get(), out + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("cannot be read: " + system_message(errno));
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    FileDescriptor descriptor_;
    std::uint64_t size_ = 0;
};

// Sequential reads and seeks over a protobuf file, tracking the position.
class ProtoStream {
public:
    explicit ProtoStream(const fs::path& path) : file_(path), size_(file_.size()) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t pos() const { return pos_; }

    void seek(std::uint64_t pos) {
        if (pos > size_) throw Malformed("a field runs past the end of the file");
        pos_ = pos;
    }

    std::uint8_t byte() {
        if (pos_ < buffer_start_ || pos_ >= buffer_start_ + buffer_.size()) fill();
        const char c = buffer_[static_cast<std::size_t>(pos_ - buffer_start_)];
        ++pos_;
        return static_cast<std::uint8_t>(c);
    }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return value;
        }
        throw Malformed("a number is too long");
    }

    std::string text(std::uint64_t length) {
        if (length > MAX_TEXT_BYTES || length > size_ - pos_) throw Malformed("a text field is too long");
        std::string value(static_cast<std::size_t>(length), '\0');
        if (file_.read_at(pos_, value.data(), value.size()) != value.size()) {
            throw Malformed("the file ends in a text field");
        }
        pos_ += length;
        return value;
    }

private:
    // Reads ahead from the position; the weights between the fields read
    // are skipped by seeking, never read.
    void fill() {
        constexpr std::size_t BUFFER_BYTES = 64 * 1024;
        if (pos_ >= size_) throw Malformed("the file ends in the middle of a field");
        buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER_BYTES, size_ - pos_)));
        buffer_.resize(file_.read_at(pos_, buffer_.data(), buffer_.size()));
        buffer_start_ = pos_;
        if (buffer_.empty()) throw Malformed("the file ends in the middle of a field");
    }

    RegularFile file_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    std::vector<char> buffer_;
    std::uint64_t buffer_start_ = 0;
};

// How a protobuf field is encoded (its wire type).
constexpr std::uint32_t WIRE_VARINT = 0;
constexpr std::uint32_t WIRE_FIXED64 = 1;
constexpr std::uint32_t WIRE_BYTES = 2;  // length-delimited: text, bytes or a nested message
constexpr std::uint32_t WIRE_FIXED32 = 5;

// The numbers of the ONNX message fields the reader looks at, each named
// after its message and field in onnx.proto.
constexpr std::uint32_t MODEL_PROTO_GRAPH = 7;
constexpr std::uint32_t MODEL_PROTO_METADATA_PROPS = 14;
constexpr std::uint32_t STRING_STRING_ENTRY_PROTO_KEY = 1;
constexpr std::uint32_t STRING_STRING_ENTRY_PROTO_VALUE = 2;
constexpr std::uint32_t GRAPH_PROTO_INITIALIZER = 5;
constexpr std::uint32_t GRAPH_PROTO_INPUT = 11;
constexpr std::uint32_t GRAPH_PROTO_OUTPUT = 12;
constexpr std::uint32_t GRAPH_PROTO_SPARSE_INITIALIZER = 15;
constexpr std::uint32_t SPARSE_TENSOR_PROTO_VALUES = 1;
constexpr std::uint32_t TENSOR_PROTO_NAME = 8;
constexpr std::uint32_t VALUE_INFO_PROTO_NAME = 1;
constexpr std::uint32_t VALUE_INFO_PROTO_TYPE = 2;
constexpr std::uint32_t TYPE_PROTO_TENSOR_TYPE = 1;
constexpr std::uint32_t TYPE_PROTO_TENSOR_ELEM_TYPE = 1;  // TypeProto.Tensor.elem_type
constexpr std::uint32_t TYPE_PROTO_TENSOR_SHAPE = 2;      // TypeProto.Tensor.shape
constexpr std::uint32_t TENSOR_SHAPE_PROTO_DIM = 1;
constexpr std::uint32_t TENSOR_SHAPE_PROTO_DIMENSION_DIM_VALUE = 1;  // TensorShapeProto.Dimension.dim_value

struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t value = 0;  // WIRE_VARINT
    std::uint64_t end = 0;    // WIRE_BYTES: end of the payload; the stream is at its start
};

// Calls `visit` for every field of the message in [stream.pos(), end). A
// length-delimited field is skipped afterwards, whatever `visit` read of it.
void for_each_field(ProtoStream& stream, std::uint64_t end, const std::function<void(const Field&)>& visit) {
    while (stream.pos() < end) {
        const std::uint64_t tag = stream.varint();
        Field field;
        field.number = static_cast<std::uint32_t>(tag >> 3);
        field.wire = static_cast<std::uint32_t>(tag & 7);
        if (field.number == 0) throw Malformed("a field has number 0");
        switch (field.wire) {
            case WIRE_VARINT:
                field.value = stream.varint();
                visit(field);
                break;
            case WIRE_FIXED64: stream.seek(stream.pos() + 8); break;
            case WIRE_FIXED32: stream.seek(stream.pos() + 4); break;
            case WIRE_BYTES: {
                const std::uint64_t length = stream.varint();
                if (length > end - std::min(end, stream.pos())) throw Malformed("a field runs past its message");
                field.end = stream.pos() + length;
                visit(field);
                stream.seek(field.end);
                break;
            }
            default: throw Malformed("unknown field encoding " + std::to_string(field.wire));
        }
        if (stream.pos() > end) throw Malformed("a field runs past its message");
    }
}

std::string read_text(ProtoStream& stream, const Field& field) { return stream.text(field.end - stream.pos()); }

void read_shape(ProtoStream& stream, const Field& shape_field, OnnxValueInfo& info) {
    info.has_shape = true;
    for_each_field(stream, shape_field.end, [&](const Field& dim) {
        if (dim.number != TENSOR_SHAPE_PROTO_DIM || dim.wire != WIRE_BYTES) return;
        std::optional<std::int64_t> size;
        for_each_field(stream, dim.end, [&](const Field& part) {
            if (part.number == TENSOR_SHAPE_PROTO_DIMENSION_DIM_VALUE && part.wire == WIRE_VARINT) {
                size = static_cast<std::int64_t>(part.value);
            }
        });
        info.dims.push_back(size);
    });
}

OnnxValueInfo read_value_info(ProtoStream& stream, const Field& value_field) {
    OnnxValueInfo info;
    for_each_field(stream, value_field.end, [&](const Field& field) {
        if (field.number == VALUE_INFO_PROTO_NAME && field.wire == WIRE_BYTES) {
            info.name = read_text(stream, field);
        } else if (field.number == VALUE_INFO_PROTO_TYPE && field.wire == WIRE_BYTES) {
            for_each_field(stream, field.end, [&](const Field& type) {
                if (type.number != TYPE_PROTO_TENSOR_TYPE || type.wire != WIRE_BYTES) return;
                for_each_field(stream, type.end, [&](const Field& tensor) {
                    if (tensor.number == TYPE_PROTO_TENSOR_ELEM_TYPE && tensor.wire == WIRE_VARINT) {
                        info.elem_type = static_cast<std::int32_t>(tensor.value);
                    } else if (tensor.number == TYPE_PROTO_TENSOR_SHAPE && tensor.wire == WIRE_BYTES) {
                        read_shape(stream, tensor, info);
                    }
                });
            });
        }
    });
    return info;
}

std::string tensor_name(ProtoStream& stream, const Field& tensor_field) {
    std::string name;
    for_each_field(stream, tensor_field.end, [&](const Field& field) {
        if (field.number == TENSOR_PROTO_NAME && field.wire == WIRE_BYTES) name = read_text(stream, field);
    });
    return name;
}

void read_graph(ProtoStream& stream, const Field& graph_field, OnnxModelSummary& summary) {
    std::set<std::string> initializers;
    std::vector<OnnxValueInfo> inputs;
    for_each_field(stream, graph_field.end, [&](const Field& field) {
        if (field.wire != WIRE_BYTES) return;
        if (field.number == GRAPH_PROTO_INITIALIZER) {
            initializers.insert(tensor_name(stream, field));
        } else if (field.number == GRAPH_PROTO_SPARSE_INITIALIZER) {  // its values carry the name
            for_each_field(stream, field.end, [&](const Field& part) {
                if (part.number == SPARSE_TENSOR_PROTO_VALUES && part.wire == WIRE_BYTES) {
                    initializers.insert(tensor_name(stream, part));
                }
            });
        } else if (field.number == GRAPH_PROTO_INPUT) {
            inputs.push_back(read_value_info(stream, field));
        } else if (field.number == GRAPH_PROTO_OUTPUT) {
            summary.outputs.push_back(read_value_info(stream, field));
        }
    });
    for (OnnxValueInfo& input : inputs) {
        if (initializers.count(input.name) == 0) summary.inputs.push_back(std::move(input));
    }
}

// --- numbers and texts as the library reads them ---------------------------------

// The blanks the recogniser library trims from a tokens line and a metadata
// number, and splits a tokens line at.
constexpr std::string_view BLANKS = " \t\n\r\f\v";

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

constexpr std::int64_t INT32_LOW = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t INT32_HIGH = std::numeric_limits<std::int32_t>::max();

// A sign, then digits: the magnitude, capped well above 32 bits; none for
// anything else. `digits_needed` false lets a sign alone read as 0.
std::optional<std::pair<bool, std::int64_t>> signed_digits(std::string_view text, bool digits_needed) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (digits_needed && text.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = std::min<std::int64_t>(magnitude * 10 + (c - '0'), 10'000'000'000);
    }
    return std::pair{negative, magnitude};
}

// A field standing alone: a 32-bit whole number with an optional sign, or
// none. The library reads a tokens line of one field this way.
std::optional<std::int64_t> lone_number(std::string_view text) {
    const auto parts = signed_digits(text, true);
    if (!parts) return std::nullopt;
    const std::int64_t value = parts->first ? -parts->second : parts->second;
    if (value < INT32_LOW || value > INT32_HIGH) return std::nullopt;
    return value;
}

// An integer of the encoder's metadata ("vocab_size", "feat_dim",
// "is_giga_am", ...): blanks around it are allowed, as are a sign and
// leading zeros; anything else, a fraction or an exponent included, and a
// value beyond 32 bits, is none. The library ends its process on those.
std::optional<std::int64_t> metadata_integer(std::string_view text) { return lone_number(trim_blanks(text)); }

// How much of a text from a model file a message quotes, in bytes.
constexpr std::size_t EXCERPT_BYTES = 60;
constexpr std::size_t NUMBER_EXCERPT_BYTES = 24;
constexpr char ELLIPSIS[] = "\u2026";

// Where to cut `text` to at most `limit` bytes without splitting a character.
// Only the lead byte of a character that runs past the limit moves the cut:
// in a text that is no UTF-8, continuation bytes may run back to its start,
// and the excerpt must still show them (as replacement characters).
std::size_t cut_at(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    const auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (std::size_t back = 1; back <= 3 && back <= limit && is_continuation(limit - back + 1); ++back) {
        const auto lead = static_cast<unsigned char>(text[limit - back]);
        if (is_continuation(limit - back)) continue;
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return length > back ? limit - back : limit;
    }
    return limit;
}

// A line or value of a model file, of any length, in a message: quoted, only
// its start when it is long.
std::string quoted_excerpt(std::string_view text) {
    const std::size_t cut = cut_at(text, EXCERPT_BYTES);
    return quote_text(text.substr(0, cut)) + (cut < text.size() ? ELLIPSIS : "");
}

// --- the checks -------------------------------------------------------------

[[noreturn]] void fail(const fs::path& file, const std::string& fault) {
    throw std::runtime_error(file.filename().string() + " " + fault);
}

OnnxModelSummary summary_of(const fs::path& file) {
    try {
        return read_onnx_summary(file);
    } catch (const NotAFile& error) {
        fail(file, error.what());
    } catch (const std::exception& error) {
        fail(file, std::string("is not a readable ONNX model: ") + error.what());
    }
}

// Refuses a metadata value that is a whole number above `highest` as out of
// range: it is a number, and a message that called it none would mislead.
void refuse_too_large(const fs::path& file, const std::string& key, const std::string& value, std::int64_t highest) {
    const auto parts = signed_digits(trim_blanks(value), true);
    if (!parts || parts->first || parts->second <= highest) return;
    const std::string bound = parts->second > INT32_HIGH ? "beyond the 32-bit numbers the recogniser reads"
                                                         : "above " + std::to_string(highest);
    fail(file, "metadata " + quote_text(key) + " is out of range, " + bound + ": " + quoted_excerpt(value));
}

std::int64_t required_count(const OnnxModelSummary& model, const fs::path& file, const std::string& key) {
    constexpr std::int64_t MOST = 1'000'000'000;  // beyond any real network's sizes
    const std::optional<std::string> value = model.metadata_value(key);
    if (!value || value->empty()) fail(file, "lacks the metadata entry " + quote_text(key));
    refuse_too_large(file, key, *value, MOST);
    const std::optional<std::int64_t> number = metadata_integer(*value);
    if (!number || *number < 1 || *number > MOST) {
        fail(file, "metadata " + quote_text(key) + " is not a positive whole number: " + quoted_excerpt(*value));
    }
    return *number;
}

// An optional metadata integer that the library refuses when negative.
std::optional<std::int64_t> optional_count(const OnnxModelSummary& model, const fs::path& file,
                                           const std::string& key) {
    const std::string value = model.metadata_value(key).value_or("");
    if (value.empty()) return std::nullopt;
    refuse_too_large(file, key, value, INT32_HIGH);
    const std::optional<std::int64_t> number = metadata_integer(value);
    if (!number || *number < 0) {
        fail(file, "metadata " + quote_text(key) + " is not a whole number of 0 or more: " + quoted_excerpt(value));
    }
    return number;
}

// The declared shape, "(?, 80, ?)"; a shape of very many dimensions only by
// its first ones.
std::string describe_dims(const OnnxValueInfo& info) {
    constexpr std::size_t LISTED_DIMS = 8;
    std::string text = "(";
    for (std::size_t i = 0; i < info.dims.size() && i < LISTED_DIMS; ++i) {
        if (i > 0) text += ", ";
        text += info.dims[i] ? std::to_string(*info.dims[i]) : std::string("?");
    }
    if (info.dims.size() > LISTED_DIMS) text += std::string(", ") + ELLIPSIS;
    return text + ")";
}

std::string values_of(std::int32_t elem_type) {
    switch (elem_type) {
        case ONNX_FLOAT: return "float values";
        case ONNX_INT32: return "int32 values";
        case ONNX_INT64: return "int64 values";
        default: return "values of element type " + std::to_string(elem_type);
    }
}

void expect_type(const fs::path& file, const char* what, const OnnxValueInfo& info,
                 std::initializer_list<std::int32_t> allowed) {
    if (info.elem_type == 0) return;
    if (std::find(allowed.begin(), allowed.end(), info.elem_type) != allowed.end()) return;
    fail(file, std::string(what) + " " + quoted_excerpt(info.name) + " has " + values_of(info.elem_type) +
                   ", but the recogniser uses " + values_of(*allowed.begin()));
}

// Size `index` of a declared shape, none when unknown.
std::optional<std::int64_t> dim(const OnnxValueInfo& info, std::size_t index) {
    if (!info.has_shape || index >= info.dims.size()) return std::nullopt;
    return info.dims[index];
}

void expect_rank(const fs::path& file, const char* what, const OnnxValueInfo& info, std::size_t rank) {
    if (info.has_shape && info.dims.size() != rank) {
        fail(file, std::string(what) + " " + quoted_excerpt(info.name) + " has shape " + describe_dims(info) +
                       ", but the recogniser passes " + std::to_string(rank) + " dimensions");
    }
}

void expect_size(const fs::path& file, const char* what, const OnnxValueInfo& info, std::size_t index,
                 std::int64_t expected, const std::string& source) {
    const std::optional<std::int64_t> actual = dim(info, index);
    if (actual && *actual != expected) {
        fail(file, std::string(what) + " " + quoted_excerpt(info.name) + " has shape " + describe_dims(info) +
                       ", but " + source + " is " + std::to_string(expected));
    }
}

// --- the tokens file ----------------------------------------------------------

constexpr char BLANK_TOKEN[] = "<blk>";

// Lines that added no token that a message lists; the rest are counted.
constexpr std::size_t LISTED_DROPPED_LINES = 3;

// The number after a token's text, as the library's stream extraction reads
// it: a sign alone is 0 and a value beyond 32 bits is clamped to the nearest
// 32-bit one. None when anything else is there, which ends its process.
struct TokenNumber {
    std::int64_t value = 0;
    bool as_written = true;  // false for a sign alone or a clamped value
};

std::optional<TokenNumber> token_number(std::string_view text) {
    const auto parts = signed_digits(text, false);
    if (!parts) return std::nullopt;
    const std::int64_t written = parts->first ? -parts->second : parts->second;
    const std::int64_t value = std::clamp(written, INT32_LOW, INT32_HIGH);
    const bool has_digits = text.find_first_of("0123456789") != std::string_view::npos;
    return TokenNumber{value, has_digits && value == written};
}

std::string read_text_file(const fs::path& file) {
    try {
        const RegularFile in(file);
        std::string text;
        constexpr std::size_t CHUNK_BYTES = 64 * 1024;
        for (std::size_t got = CHUNK_BYTES; got == CHUNK_BYTES;) {
            const std::size_t start = text.size();
            text.resize(start + CHUNK_BYTES);
            got = in.read_at(start, text.data() + start, CHUNK_BYTES);
            text.resize(start + got);
        }
        return text;
    } catch (const std::runtime_error& error) {  // NotAFile among them
        fail(file, error.what());
    }
}

// One line of the tokens file that holds a token.
struct TokenLine {
    std::string text;
    std::int64_t number = 0;
    std::string shown_number;  // as the file writes it, for messages
    std::size_t line = 0;
};

// The tokens file as the library's symbol table holds it.
struct TokenTable {
    std::map<std::int64_t, TokenLine> by_number;  // the first line of each number
    std::map<std::string, TokenLine> by_text;     // the first line of each text
    int blank_lines = 0;                          // lines naming BLANK_TOKEN
    std::vector<std::string> dropped;             // the first lines that added no token, for the count's message
    std::size_t dropped_count = 0;
};

// Reads the tokens file by the library's rules. Each line is trimmed of
// blanks and split at them into a token's text and its number. A line of one
// field is the blank-space token " " when that field is a number, and is
// passed over otherwise (an empty line too). Where a text or a number comes
// again, its first line counts. A number followed by anything more, or a
// second field that is no number at all, ends the library's process, so it
// fails here.
TokenTable read_tokens(const fs::path& file) {
    const std::string text = read_text_file(file);
    TokenTable table;
    const auto drop = [&](std::string note) {
        if (table.dropped_count++ < LISTED_DROPPED_LINES) table.dropped.push_back(std::move(note));
    };
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string_view line = trim_blanks(std::string_view(text).substr(start, stop - start));
        start = stop + 1;
        ++line_number;
        const std::string where = "line " + std::to_string(line_number);

        const std::size_t text_end = std::min(line.find_first_of(BLANKS), line.size());
        TokenLine token{.text = std::string(line.substr(0, text_end)), .line = line_number};
        std::string_view written;
        std::optional<TokenNumber> number;
        if (text_end == line.size()) {
            const std::optional<std::int64_t> alone = lone_number(line);
            if (!alone) {
                drop(where + " (" + quoted_excerpt(line) + ") holds no number and is passed over");
                continue;
            }
            token.text = " ";
            written = line;
            number = TokenNumber{*alone, true};
        } else {
            written = trim_blanks(line.substr(text_end));
            number = token_number(written);
            if (!number) fail(file, where + " is not a token followed by its number: " + quoted_excerpt(line));
        }
        token.number = number->value;
        token.shown_number = std::string(written.substr(0, cut_at(written, NUMBER_EXCERPT_BYTES)));
        const bool cut = token.shown_number.size() < written.size();
        if (cut) token.shown_number += ELLIPSIS;
        // A cut excerpt hides the digits that make the value.
        if (cut || !number->as_written) token.shown_number += " (read as " + std::to_string(number->value) + ")";

        if (token.text == BLANK_TOKEN) ++table.blank_lines;
        if (table.by_number.count(token.number) > 0) {
            drop("the number " + token.shown_number + " on " + where +
                 " was given before, and only its first line counts");
        } else {
            table.by_number.emplace(token.number, token);
        }
        table.by_text.emplace(token.text, std::move(token));
    }
    return table;
}

void check_tokens(const fs::path& file, std::int64_t vocab_size) {
    const TokenTable table = read_tokens(file);
    if (table.by_number.empty()) fail(file, "holds no tokens");
    // The library's own checks, each of which ends its process, in its order.
    const auto blank = table.by_text.find(BLANK_TOKEN);
    if (blank == table.by_text.end()) fail(file, "has no blank token '<blk>'");
    if (blank->second.number != vocab_size) {
        fail(file, "line " + std::to_string(blank->second.line) + " numbers '<blk>' " + blank->second.shown_number +
                       ", but it must be the last token, " + std::to_string(vocab_size) +
                       (table.blank_lines > 1
                            ? " (" + std::to_string(table.blank_lines) + " lines name '<blk>', and the first counts)"
                            : std::string()));
    }
    const auto expected = static_cast<std::size_t>(vocab_size) + 1;
    if (table.by_number.size() != expected) {
        std::string message = "holds " + std::to_string(table.by_number.size()) +
                              " tokens, but the encoder's vocab_size " + std::to_string(vocab_size) + " needs " +
                              std::to_string(expected) + " with '<blk>'";
        for (const std::string& note : table.dropped) message += "; " + note;
        if (const std::size_t more = table.dropped_count - table.dropped.size(); more > 0) {
            message +=
                "; and " + std::to_string(more) + (more == 1 ? " more line" : " more lines") + " that added no token";
        }
        fail(file, message);
    }
    // The library loads a table whose numbers leave a gap, but ends the
    // process when the decoder gives the missing number. With '<blk>' last
    // and the count right, a gap shows as a number outside 0..vocab_size.
    if (const TokenLine& first = table.by_number.begin()->second; first.number < 0) {
        fail(file,
             "line " + std::to_string(first.line) + " numbers a token " + first.shown_number + ", below the first, 0");
    }
    if (const TokenLine& last = table.by_number.rbegin()->second; last.number != vocab_size) {
        fail(file, "line " + std::to_string(last.line) + " numbers a token " + last.shown_number +
                       ", beyond the last, " + std::to_string(vocab_size));
    }
}

}  // namespace

std::optional<std::string> OnnxModelSummary::metadata_value(const std::string& key) const {
    std::optional<std::string> value;
    for (const auto& [k, v] : metadata) {
        if (k == key) value = v;
    }
    return value;
}

OnnxModelSummary read_onnx_summary(const std::filesystem::path& path) {
    ProtoStream stream(path);
    if (stream.size() == 0) throw Malformed("the file is empty");
    OnnxModelSummary summary;
    bool has_graph = false;
    for_each_field(stream, stream.size(), [&](const Field& field) {
        if (field.number == MODEL_PROTO_GRAPH && field.wire == WIRE_BYTES) {
            has_graph = true;
            read_graph(stream, field, summary);
        } else if (field.number == MODEL_PROTO_METADATA_PROPS && field.wire == WIRE_BYTES) {
            std::string key;
            std::string value;
            for_each_field(stream, field.end, [&](const Field& entry) {
                if (entry.wire != WIRE_BYTES) return;
                if (entry.number == STRING_STRING_ENTRY_PROTO_KEY) key = read_text(stream, entry);
                if (entry.number == STRING_STRING_ENTRY_PROTO_VALUE) value = read_text(stream, entry);
            });
            summary.metadata.emplace_back(std::move(key), std::move(value));
        }
    });
    if (!has_graph) throw Malformed("it holds no graph");
    return summary;
}

void check_transducer_model(const TransducerModelFiles& files, int feature_dim) {
    const OnnxModelSummary encoder = summary_of(files.encoder);
    const std::int64_t vocab_size = required_count(encoder, files.encoder, "vocab_size");
    required_count(encoder, files.encoder, "subsampling_factor");
    const std::int64_t rnn_layers = required_count(encoder, files.encoder, "pred_rnn_layers");
    const std::int64_t hidden = required_count(encoder, files.encoder, "pred_hidden");

    const std::string normalize_type = encoder.metadata_value("normalize_type").value_or("");
    if (!normalize_type.empty() && normalize_type != "NA" && normalize_type != "per_feature") {
        fail(files.encoder, "metadata 'normalize_type' names a feature normalisation the recogniser lacks: " +
                                quoted_excerpt(normalize_type));
    }
    // The library reads "is_giga_am", then "feat_dim". Any "is_giga_am" but
    // 0 switches the recogniser to the GigaAM front end, whose feature size
    // is fixed whatever "feat_dim" says; otherwise a positive "feat_dim"
    // replaces the configured feature size.
    const std::int64_t giga_am = optional_count(encoder, files.encoder, "is_giga_am").value_or(0);
    const std::int64_t feat_dim = optional_count(encoder, files.encoder, "feat_dim").value_or(0);
    std::int64_t features = feat_dim > 0 ? feat_dim : feature_dim;
    std::string feature_source = "the feature size";
    if (giga_am > 0) {
        features = GIGA_AM_FEATURE_DIM;
        feature_source = "the feature size of a GigaAM model ('is_giga_am')";
    }
    // The library tells a TDT model by its URL.
    const bool is_tdt = encoder.metadata_value("url").value_or("").find("tdt") != std::string::npos;

    check_tokens(files.tokens, vocab_size);

    if (encoder.inputs.size() != 2 || encoder.outputs.size() < 2) {
        fail(files.encoder, "has " + std::to_string(encoder.inputs.size()) + " inputs and " +
                                std::to_string(encoder.outputs.size()) +
                                " outputs, but a transducer encoder has 2 inputs and 2 outputs");
    }
    expect_type(files.encoder, "input", encoder.inputs[0], {ONNX_FLOAT});
    expect_rank(files.encoder, "input", encoder.inputs[0], 3);
    expect_size(files.encoder, "input", encoder.inputs[0], 1, features, feature_source);
    expect_type(files.encoder, "input", encoder.inputs[1], {ONNX_INT64});
    expect_type(files.encoder, "output", encoder.outputs[0], {ONNX_FLOAT});
    expect_rank(files.encoder, "output", encoder.outputs[0], 3);
    expect_type(files.encoder, "output", encoder.outputs[1], {ONNX_INT64, ONNX_INT32});

    const OnnxModelSummary decoder = summary_of(files.decoder);
    if (decoder.inputs.size() != 4 || decoder.outputs.size() < 4) {
        fail(files.decoder, "has " + std::to_string(decoder.inputs.size()) + " inputs and " +
                                std::to_string(decoder.outputs.size()) +
                                " outputs, but a transducer decoder has 4 of each (targets, length, two states)");
    }
    expect_type(files.decoder, "input", decoder.inputs[0], {ONNX_INT32});
    expect_type(files.decoder, "input", decoder.inputs[1], {ONNX_INT32});
    for (std::size_t i = 2; i < 4; ++i) {
        expect_type(files.decoder, "input", decoder.inputs[i], {ONNX_FLOAT});
        expect_rank(files.decoder, "input", decoder.inputs[i], 3);
        expect_size(files.decoder, "input", decoder.inputs[i], 0, rnn_layers, "the encoder's pred_rnn_layers");
        expect_size(files.decoder, "input", decoder.inputs[i], 2, hidden, "the encoder's pred_hidden");
    }
    expect_type(files.decoder, "output", decoder.outputs[0], {ONNX_FLOAT});

    const OnnxModelSummary joiner = summary_of(files.joiner);
    if (joiner.inputs.size() != 2 || joiner.outputs.empty()) {
        fail(files.joiner, "has " + std::to_string(joiner.inputs.size()) + " inputs and " +
                               std::to_string(joiner.outputs.size()) +
                               " outputs, but a transducer joiner has 2 inputs and an output");
    }
    expect_type(files.joiner, "input", joiner.inputs[0], {ONNX_FLOAT});
    expect_type(files.joiner, "input", joiner.inputs[1], {ONNX_FLOAT});
    if (const auto encoder_dim = dim(encoder.outputs[0], 1)) {
        expect_size(files.joiner, "input", joiner.inputs[0], 1, *encoder_dim, "the encoder's output size");
    }
    for (std::size_t i = 1; i < 3; ++i) {
        if (const auto decoder_dim = dim(decoder.outputs[0], i)) {
            expect_size(files.joiner, "input", joiner.inputs[1], i, *decoder_dim, "the decoder's output");
        }
    }
    const OnnxValueInfo& logits = joiner.outputs[0];
    expect_type(files.joiner, "output", logits, {ONNX_FLOAT});
    if (!logits.has_shape || logits.dims.empty()) {
        fail(files.joiner, "does not declare the shape of its output " + quoted_excerpt(logits.name));
    }
    const std::optional<std::int64_t> width = logits.dims.back();
    const std::int64_t tokens_with_blank = vocab_size + 1;
    if (is_tdt) {
        if (width && *width <= tokens_with_blank) {
            fail(files.joiner, "gives " + std::to_string(*width) +
                                   " scores per step, but a TDT model needs the vocabulary with '<blk>' (" +
                                   std::to_string(tokens_with_blank) + ") plus its durations");
        }
    } else if (!width || *width != tokens_with_blank) {
        fail(files.joiner, "gives " + (width ? std::to_string(*width) : std::string("an undeclared number of")) +
                               " scores per step, but a transducer without durations needs exactly " +
                               std::to_string(tokens_with_blank) +
                               " (the encoder's metadata 'url' does not mark it as TDT)");
    }
}

}  // namespace vantrel_subtitles::core::parakeet
