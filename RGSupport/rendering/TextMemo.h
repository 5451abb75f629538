// The shown texts of one render, each worked out once: every item repeats
// the same labels, and values such as vendors, kinds and "Yes" recur on many
// items. Only short texts are kept, and only so many, so that a report of
// unique serial numbers costs one failed lookup each rather than a second copy
// of itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rg::rendering {

class TextMemo {
public:
    // The text for key: the kept one, else make(reusable) (a function that
    // gives the text and may clear reusable), kept when reusable stays set.
    // The view lasts until the next call.
    template <typename Make>
    std::string_view get(std::string_view key, Make&& make) {
        if (auto it = texts_.find(key); it != texts_.end()) return it->second;
        bool reusable = true;
        scratch_ = make(reusable);
        if (!reusable || key.size() > kLongestKey || texts_.size() >= kMostTexts) return scratch_;
        return texts_.emplace(std::string(key), std::move(scratch_)).first->second;
    }

    // Whether text, from get(), is one of the kept texts (which last as long
    // as the memo) rather than the one made last.
    bool keeps(std::string_view text) const noexcept { return text.data() != scratch_.data(); }

    // For maps keyed by text that are looked up by view.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

private:
    static constexpr std::size_t kLongestKey = 96;
    static constexpr std::size_t kMostTexts = std::size_t{1} << 16;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> texts_;
    std::string scratch_;
};

}  // namespace rg::rendering
