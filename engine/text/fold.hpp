// Name folding: the comparison key under which two names land on the same
// file of a case- and normalisation-insensitive file system.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace ombix {

// The name itself when it needs no change, else a folded copy.
class FoldKey {
public:
    explicit FoldKey(std::string_view borrowed) : v_(borrowed) {}
    explicit FoldKey(std::string owned) : v_(std::move(owned)) {}
    std::string_view view() const {
        return std::holds_alternative<std::string>(v_) ? std::string_view(std::get<std::string>(v_))
                                                       : std::get<std::string_view>(v_);
    }
    bool borrowed() const { return std::holds_alternative<std::string_view>(v_); }
    friend bool operator==(const FoldKey& a, const FoldKey& b) { return a.view() == b.view(); }

private:
    std::variant<std::string_view, std::string> v_;
};

namespace fold {
FoldKey key(std::string_view name);
void push_folded_char(char32_t c, std::string& out);
}  // namespace fold

}  // namespace ombix
