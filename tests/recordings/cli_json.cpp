#include "cli_json.h"

#include <cstddef>
#include <stdexcept>

namespace recording_tests {
namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool at_end() {
        skip_space();
        return at_ == text_.size();
    }
    char peek() {
        skip_space();
        if (at_ == text_.size()) fail("unexpected end");
        return text_[at_];
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++at_;
    }
    bool accept(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    bool literal(const std::string& word) {
        skip_space();
        if (text_.compare(at_, word.size(), word) != 0) return false;
        at_ += word.size();
        return true;
    }
    bool boolean() {
        if (literal("true")) return true;
        if (literal("false")) return false;
        fail("expected true or false");
    }
    std::uint64_t unsigned_integer() {
        skip_space();
        const std::size_t begin = at_;
        std::uint64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            if (value > (UINT64_MAX - digit) / 10) fail("integer too large");
            value = value * 10 + digit;
            ++at_;
        }
        if (at_ == begin) fail("expected an integer");
        return value;
    }
    std::string string() {
        expect('"');
        std::string out;
        while (true) {
            if (at_ >= text_.size()) fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character inside a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': append_utf8(out, code_point()); break;
                default: fail("unknown escape");
            }
        }
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("bad JSON at character " + std::to_string(at_) + ": " + what);
    }

private:
    std::uint32_t hex4() {
        if (text_.size() - at_ < 4) fail("short \\u escape");
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("bad hex digit");
        }
        return value;
    }
    std::uint32_t code_point() {
        const std::uint32_t first = hex4();
        if (first < 0xD800 || first > 0xDFFF) return first;
        if (first > 0xDBFF || text_.compare(at_, 2, "\\u") != 0) fail("lone surrogate");
        at_ += 2;
        const std::uint32_t second = hex4();
        if (second < 0xDC00 || second > 0xDFFF) fail("bad low surrogate");
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
    static void append_utf8(std::string& out, std::uint32_t cp) {
        auto byte = [&out](std::uint32_t b) { out += static_cast<char>(static_cast<unsigned char>(b)); };
        if (cp < 0x80) {
            byte(cp);
        } else if (cp < 0x800) {
            byte(0xC0 | (cp >> 6));
            byte(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            byte(0xE0 | (cp >> 12));
            byte(0x80 | ((cp >> 6) & 0x3F));
            byte(0x80 | (cp & 0x3F));
        } else {
            byte(0xF0 | (cp >> 18));
            byte(0x80 | ((cp >> 12) & 0x3F));
            byte(0x80 | ((cp >> 6) & 0x3F));
            byte(0x80 | (cp & 0x3F));
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

CliReport parse_cli_report(const std::string& text) {
    Reader in(text);
    CliReport report;
    in.expect('{');
    if (!in.accept('}')) {
        do {
            const std::string key = in.string();
            in.expect(':');
            report.keys.push_back(key);
            if (key == "repaired") {
                report.repaired = in.boolean();
            } else if (key == "output_path") {
                if (in.literal("null")) report.output_path.reset();
                else report.output_path = in.string();
            } else if (key == "notes") {
                in.expect('[');
                if (!in.accept(']')) {
                    do report.notes.push_back(in.string());
                    while (in.accept(','));
                    in.expect(']');
                }
            } else if (key == "leading_bytes_patched") {
                report.leading_bytes_patched = in.unsigned_integer();
            } else {
                in.fail("unexpected key \"" + key + "\"");
            }
        } while (in.accept(','));
        in.expect('}');
    }
    if (!in.at_end()) in.fail("text after the object");
    return report;
}

}  // namespace recording_tests
