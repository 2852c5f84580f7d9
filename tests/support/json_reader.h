// A strict reader of JSON text, for the checker's tests and the Windows
// lane's reading of its --json report: it accepts only
// what the JSON grammar allows (no trailing commas, no raw control bytes in
// strings, nothing after the value) and gives the value as a tree. \u
// escapes below 0x100 become that one byte, which is how the checker writes
// the file's arbitrary bytes; larger ones are refused (the checker never
// writes them), and so are numbers with exponents (it writes no numbers).
#pragma once

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace checker_test {

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    // In file order. A vector of a type declared later, not of pairs: a pair
    // of this type is incomplete here, which only some standard libraries
    // let through.
    std::vector<JsonMember> members;

    const JsonValue* Member(const std::string& name) const;
    // The member `name`, or a null value when there is none.
    const JsonValue& operator[](const std::string& name) const;
};

struct JsonMember {
    std::string first;    // the key
    JsonValue second;     // the value
};

inline const JsonValue* JsonValue::Member(const std::string& name) const
{
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

inline const JsonValue& JsonValue::operator[](const std::string& name) const
{
    static const JsonValue none;
    const JsonValue* found = Member(name);
    return found != nullptr ? *found : none;
}

class JsonReader {
public:
    // The value, or nothing when `text` is not exactly one JSON value
    // (surrounded by white space at most).
    static std::optional<JsonValue> Parse(const std::string& text)
    {
        JsonReader reader(text);
        JsonValue value;
        if (!reader.Value(value, 0)) return std::nullopt;
        reader.Space();
        if (reader.at_ != text.size()) return std::nullopt;
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : text_(text) {}

    void Space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    bool Literal(const char* word)
    {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    bool Value(JsonValue& out, int depth)
    {
        if (depth > 64) return false;
        Space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out.kind = JsonValue::Kind::String;
            return String(out.text);
        }
        if (Literal("true")) { out.kind = JsonValue::Kind::Bool; out.boolean = true; return true; }
        if (Literal("false")) { out.kind = JsonValue::Kind::Bool; return true; }
        if (Literal("null")) { out.kind = JsonValue::Kind::Null; return true; }
        return Number(out);
    }
    bool Number(JsonValue& out)
    {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) return false;
        if (text_[at_] == '0') ++at_;
        else while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) return false;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        }
        out.kind = JsonValue::Kind::Number;
        out.number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
        return true;
    }
    bool String(std::string& out)
    {
        ++at_;   // the opening quote
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') { out.push_back(static_cast<char>(c)); continue; }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (at_ + 4 > text_.size()) return false;
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = text_[at_++];
                    if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
                    code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                }
                if (code > 0xFF) return false;
                out.push_back(static_cast<char>(code));
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool Array(JsonValue& out, int depth)
    {
        out.kind = JsonValue::Kind::Array;
        ++at_;
        Space();
        if (at_ < text_.size() && text_[at_] == ']') { ++at_; return true; }
        for (;;) {
            JsonValue item;
            if (!Value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            Space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ']') { ++at_; return true; }
            if (text_[at_++] != ',') return false;
        }
    }
    bool Object(JsonValue& out, int depth)
    {
        out.kind = JsonValue::Kind::Object;
        ++at_;
        Space();
        if (at_ < text_.size() && text_[at_] == '}') { ++at_; return true; }
        for (;;) {
            Space();
            if (at_ >= text_.size() || text_[at_] != '"') return false;
            std::string key;
            if (!String(key)) return false;
            Space();
            if (at_ >= text_.size() || text_[at_++] != ':') return false;
            JsonValue value;
            if (!Value(value, depth + 1)) return false;
            out.members.push_back({std::move(key), std::move(value)});
            Space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '}') { ++at_; return true; }
            if (text_[at_++] != ',') return false;
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

} // namespace checker_test
