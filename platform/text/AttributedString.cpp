// Styled text: UTF-16 characters and a run list of shared attribute sets.
//
// The runs cover the text without gaps, each at least one code unit long.
// Outside a batch of edits, every edit merges the runs it touches with their
// equal neighbours; inside a batch that is left to endEditing, which merges
// the whole list in one pass. runs() merges as it reports, so callers never
// see the difference.
#include <RGSupport/AttributedString.h>

#include "plist/Utf.h"

#include <algorithm>

namespace rg {

double Font::points() const noexcept { return size == Size::Small ? 11.0 : 13.0; }
// The RTF font table and the Pango descriptions both take the name from here, so a change reaches
// export and layout together.
const char* Font::family() noexcept { return "DejaVu Sans"; }

// Compares values, and an attribute that is absent differs from one that is present:
// underlineStyle unset and underlineStyle false make two different sets, so such runs stay apart.
bool operator==(const AttributeSet& a, const AttributeSet& b) noexcept {
    return a.font == b.font && a.paragraphStyle == b.paragraphStyle && a.foregroundColor == b.foregroundColor &&
           a.underlineStyle == b.underlineStyle && a.cursor == b.cursor && a.link == b.link;
}

namespace {

using SharedSet = std::shared_ptr<const AttributeSet>;

// A piece stores no length: it ends where the next one starts, or at the end of the text. Dropping
// a piece therefore hands its characters to the piece before it.
struct Piece {
    std::size_t start;  // code units from the beginning of the text
    SharedSet attributes;
};

// The pointer test spares the field-by-field comparison when pieces share one object. Neither side
// may be null, a rule that every place that makes a piece keeps.
bool sameSet(const SharedSet& a, const SharedSet& b) noexcept { return a == b || *a == *b; }

// One object serves all text without attributes, so comparing two such pieces ends at the pointer
// test.
const SharedSet& emptySet() {
    static const SharedSet set = std::make_shared<const AttributeSet>();
    return set;
}

// Invalid UTF-8 becomes U+FFFD, one for each byte that starts no valid character.
void decodeInto(std::u16string& out, std::string_view utf8) {
    auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    if (detail::isAscii(p, utf8.size())) {
        // Widening each char to a code unit is right only below 0x80, which the test above has
        // established.
        out.append(utf8.begin(), utf8.end());
        return;
    }
    // Enough for any input: a sequence of one to three bytes gives one unit, one of four bytes
    // gives two, and an invalid byte gives one.
    out.reserve(out.size() + utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c;
        std::size_t n = detail::decodeUtf8(p, utf8.size(), i, c);
        if (n == 0) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += n;
        if (c >= 0x10000) {
            // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten
            // bits, 0x200, give 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
}

std::u16string decode(std::string_view utf8) {
    std::u16string out;
    decodeInto(out, utf8);
    return out;
}

// What added has wins, and what it lacks stays as in base, so this can set or replace an attribute
// but not remove one. The tests ask whether a value is present, not what it is: an underlineStyle
// of false still replaces true.
AttributeSet merged(const AttributeSet& base, const AttributeSet& added) {
    AttributeSet out = base;
    if (added.font) out.font = added.font;
    if (added.paragraphStyle) out.paragraphStyle = added.paragraphStyle;
    if (added.foregroundColor) out.foregroundColor = added.foregroundColor;
    if (added.underlineStyle) out.underlineStyle = added.underlineStyle;
    if (!added.link.isNull()) out.link = added.link;
    if (added.cursor) out.cursor = added.cursor;
    return out;
}

}  // namespace

// Pieces are sorted by strictly rising start, the first starts at 0, and there are none exactly
// when the text is empty. The lookups below rely on this.
struct AttributedString::Storage {
    std::u16string text;
    std::vector<Piece> pieces;
    // Counts nested batches; merging is held back while it is above zero.
    int editDepth = 0;

    // The index of the piece that holds position i (i < text.size()).
    std::size_t pieceAt(std::size_t i) const {
        // Finds the first piece that starts after i and steps back one. With starts 0, 5 and 9,
        // position 5 finds the piece at 9 and returns index 1. The step back is valid because the
        // first piece starts at 0.
        auto it = std::upper_bound(pieces.begin(), pieces.end(), i,
                                   [](std::size_t pos, const Piece& p) { return pos < p.start; });
        return static_cast<std::size_t>(it - pieces.begin()) - 1;
    }

    // Makes a piece begin at pos and returns its index (pieces.size() at the end).
    std::size_t splitAt(std::size_t pos) {
        if (pos >= text.size()) return pieces.size();
        std::size_t k = pieceAt(pos);
        if (pieces[k].start == pos) return k;
        // Both halves share the same set, so a split changes no attributes and can be undone by a
        // merge.
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(k) + 1, Piece{pos, pieces[k].attributes});
        return k + 1;
    }

    // Merges equal neighbours among pieces [first, last] (indexes, inclusive, clamped).
    void mergeAround(std::size_t first, std::size_t last) {
        if (editDepth > 0 || pieces.size() < 2) return;
        // The range grows by one piece on each side, so callers name just the pieces they touched
        // and the seams with their neighbours are checked too.
        if (first > 0) --first;
        last = std::min(last + 1, pieces.size() - 1);
        // out is the last piece kept. For sets A B B C and a call with (1, 1), pieces 0 to 2 are
        // examined: B is kept at index 1, the second B is skipped and then erased, leaving A B C.
        std::size_t out = first;
        for (std::size_t k = first + 1; k <= last; ++k) {
            if (sameSet(pieces[out].attributes, pieces[k].attributes)) continue;
            // Until something has merged, this moves a piece onto itself, which a shared_ptr
            // survives with its value intact.
            pieces[++out] = std::move(pieces[k]);
        }
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(out) + 1,
                     pieces.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    }

    void mergeAll() {
        if (!pieces.empty()) mergeAround(0, pieces.size() - 1);
    }
};

AttributedString::AttributedString() : storage_(std::make_unique<Storage>()) {}

// Empty text gets no piece, so attributes passed with it are not remembered.
AttributedString::AttributedString(std::string_view utf8, const AttributeSet& attributes) : AttributedString() {
    storage_->text = decode(utf8);
    if (!storage_->text.empty())
        storage_->pieces.push_back(
            Piece{0, attributes.empty() ? emptySet() : std::make_shared<const AttributeSet>(attributes)});
}

AttributedString::AttributedString(const AttributedString& o) : storage_(std::make_unique<Storage>(*o.storage_)) {
    // A copy starts outside any batch. The depth must be cleared before mergeAll, which does
    // nothing while a batch is open.
    storage_->editDepth = 0;
    if (o.storage_->editDepth > 0) storage_->mergeAll();
}

// A moved-from string is empty and usable.
AttributedString::AttributedString(AttributedString&& o) noexcept : AttributedString() { storage_.swap(o.storage_); }

AttributedString& AttributedString::operator=(const AttributedString& o) {
    if (this != &o) {
        auto copy = std::make_unique<Storage>(*o.storage_);
        // The batch belongs to the object, not to its contents: the target keeps its own depth. If
        // that is above zero, the merge below does nothing and endEditing does it later.
        copy->editDepth = storage_->editDepth;
        if (o.storage_->editDepth > 0) copy->mergeAll();
        storage_ = std::move(copy);
    }
    return *this;
}

AttributedString& AttributedString::operator=(AttributedString&& o) noexcept {
    if (this != &o) {
        // Only the text and pieces change hands; each object keeps its own batch depth, so its
        // pending endEditing calls still match.
        storage_->text.swap(o.storage_->text);
        storage_->pieces.swap(o.storage_->pieces);
        if (o.storage_->editDepth > 0) storage_->mergeAll();
        o.storage_->text.clear();
        o.storage_->pieces.clear();
    }
    return *this;
}

AttributedString::~AttributedString() = default;

void AttributedString::append(const AttributedString& other) {
    Storage& s = *storage_;
    if (&other == this) {
        // The loop below would otherwise append to the very vector it is walking. The copy is a
        // different object, so the call recurses just once.
        AttributedString copy(other);
        append(copy);
        return;
    }
    const Storage& o = *other.storage_;
    if (o.text.empty()) return;
    std::size_t offset = s.text.size();
    std::size_t join = s.pieces.size();
    s.text += o.text;
    for (const Piece& p : o.pieces) s.pieces.push_back(Piece{p.start + offset, p.attributes});
    // Only the seam needs a look, since a string outside a batch has its own pieces merged
    // already.
    if (join > 0) s.mergeAround(join, join);
    // The other string may itself be inside a batch, with unmerged pieces.
    if (o.editDepth > 0) s.mergeAround(join, s.pieces.size() - 1);
}

void AttributedString::append(std::string_view utf8, const SharedAttributes& attributes) {
    Storage& s = *storage_;
    const std::size_t offset = s.text.size();
    decodeInto(s.text, utf8);
    // Nothing was added, and a piece of zero length would break the order of starts.
    if (s.text.size() == offset) return;
    const SharedSet& set = attributes && !attributes->empty() ? attributes : emptySet();
    // Outside a batch, equal neighbours are merged at once; inside, a set
    // that is the same object as the last piece's is still one piece.
    if (!s.pieces.empty()) {
        const SharedSet& last = s.pieces.back().attributes;
        // Returning without a new piece is enough: the text has already grown, and the last piece
        // reaches to its end.
        if (last == set || (s.editDepth == 0 && sameSet(last, set))) return;
    }
    s.pieces.push_back(Piece{offset, set});
}

// Lets a caller make a set once and pass it to many appends, which then match the last piece by
// pointer. The result is never null.
SharedAttributes AttributedString::share(const AttributeSet& attributes) {
    return attributes.empty() ? emptySet() : std::make_shared<const AttributeSet>(attributes);
}

void AttributedString::addAttributes(const AttributeSet& attributes, std::size_t location, std::size_t length) {
    Storage& s = *storage_;
    location = std::min(location, s.text.size());
    // Measured against what is left after location, so a huge length cannot overflow: in ten
    // units, location 8 and length 5 become length 2.
    length = std::min(length, s.text.size() - location);
    if (length == 0 || attributes.empty()) return;
    // The lower split comes first because the upper one inserts behind it and leaves first valid.
    // For a single piece of ten units, location 3 and length 4 give starts 0, 3 and 7, with first
    // 1 and end 2.
    std::size_t first = s.splitAt(location);
    std::size_t end = s.splitAt(location + length);
    // Consecutive pieces often share one set: make its new set once.
    const AttributeSet* lastIn = nullptr;
    SharedSet lastOut;
    for (std::size_t k = first; k < end; ++k) {
        Piece& p = s.pieces[k];
        if (p.attributes.get() != lastIn) {
            // This pointer is compared but not followed, as its set may be freed once the piece
            // lets go of it. Pieces still to come hold their old sets, so a match means the same
            // set.
            lastIn = p.attributes.get();
            AttributeSet next = merged(*p.attributes, attributes);
            // When nothing changes, the old object is kept, so pieces that share it go on sharing
            // it.
            lastOut = next == *p.attributes ? p.attributes : std::make_shared<const AttributeSet>(std::move(next));
        }
        p.attributes = lastOut;
    }
    s.mergeAround(first, end - 1);
}

// An insertion (an empty range) takes the set of the character before it, or
// of the one after it at the very beginning; into an empty string, no set.
void AttributedString::replaceCharacters(std::size_t location, std::size_t length, std::string_view utf8) {
    Storage& s = *storage_;
    location = std::min(location, s.text.size());
    length = std::min(length, s.text.size() - location);
    std::u16string inserted = decode(utf8);
    if (length == 0 && inserted.empty()) return;

    // Held by value, since the splits and erasures below move or destroy the pieces it comes from.
    SharedSet set = emptySet();
    if (length > 0)
        set = s.pieces[s.pieceAt(location)].attributes;
    else if (location > 0)
        set = s.pieces[s.pieceAt(location - 1)].attributes;
    else if (!s.text.empty())
        set = s.pieces.front().attributes;

    // Both splits must come before the text changes, because they compare positions with its old
    // length. The iterators are taken after them, as an insertion can invalidate iterators.
    std::size_t first = s.splitAt(location);
    std::size_t end = s.splitAt(location + length);
    s.text.replace(location, length, inserted);
    auto firstIt = s.pieces.begin() + static_cast<std::ptrdiff_t>(first);
    auto endIt = s.pieces.begin() + static_cast<std::ptrdiff_t>(end);
    std::size_t after;
    if (inserted.empty()) {
        after = first;
        s.pieces.erase(firstIt, endIt);
    } else if (first < end) {
        *firstIt = Piece{location, set};
        s.pieces.erase(firstIt + 1, endIt);
        after = first + 1;
    } else {
        // Inserting two units at 5 into a single piece of ten gives starts 0, 5 and 5; the shift
        // below turns the last into 7, and outside a batch the merge joins all three again.
        s.pieces.insert(firstIt, Piece{location, set});
        after = first + 1;
    }
    // Shift what follows by the change in length (unsigned wrap-around is exact).
    std::size_t delta = inserted.size() - length;
    // Replacing three units by one moves a later start of 9 to 7.
    for (std::size_t k = after; k < s.pieces.size(); ++k) s.pieces[k].start += delta;
    // After a deletion at the end, first is one past the last piece, hence the clamp. The widening
    // in mergeAround covers the seams on both sides of the edit.
    if (!s.pieces.empty()) s.mergeAround(std::min(first, s.pieces.size() - 1), std::min(first, s.pieces.size() - 1));
}

std::size_t AttributedString::length() const noexcept { return storage_->text.size(); }

void AttributedString::reserve(std::size_t units, std::size_t runs) {
    storage_->text.reserve(units);
    storage_->pieces.reserve(runs);
}

void AttributedString::beginEditing() { ++storage_->editDepth; }

void AttributedString::endEditing() {
    // A call without a matching beginEditing is ignored, so the depth never goes below zero.
    if (storage_->editDepth == 0) return;
    if (--storage_->editDepth == 0) storage_->mergeAll();
}

// The reference points into the storage, which copy assignment replaces, so it must not be kept
// across one.
const std::u16string& AttributedString::utf16() const noexcept { return storage_->text; }

std::string AttributedString::utf8() const {
    const std::u16string& t = storage_->text;
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        char32_t c = t[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            // The reverse of decodeInto: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is
            // U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half a pair has no UTF-8 form. One can arise here because edits count in code units
            // and may cut between the halves.
            c = 0xFFFD;
        }
        char buffer[4];
        out.append(buffer, detail::appendUtf8(c, buffer));
    }
    return out;
}

std::vector<AttributedString::Run> AttributedString::runs() const {
    const Storage& s = *storage_;
    std::vector<Run> out;
    out.reserve(s.pieces.size());
    for (std::size_t k = 0; k < s.pieces.size(); ++k) {
        std::size_t end = k + 1 < s.pieces.size() ? s.pieces[k + 1].start : s.text.size();
        // Joins equal neighbours that an open batch has left apart: with equal pieces at 0 and 3
        // in eight units, the run of length 3 is stretched to 8.
        if (!out.empty() && *s.pieces[k].attributes == out.back().attributes)
            out.back().length = end - out.back().location;
        else
            out.push_back(Run{s.pieces[k].start, end - s.pieces[k].start, *s.pieces[k].attributes});
    }
    return out;
}

// Like runs, but each view points at a set owned by the pieces instead of copying it. An edit may
// release that set, so views are for reading while the string stays unchanged, as RtfWriter does.
std::vector<AttributedString::RunView> AttributedString::runViews() const {
    const Storage& s = *storage_;
    std::vector<RunView> out;
    out.reserve(s.pieces.size());
    for (std::size_t k = 0; k < s.pieces.size(); ++k) {
        std::size_t end = k + 1 < s.pieces.size() ? s.pieces[k + 1].start : s.text.size();
        const AttributeSet* set = s.pieces[k].attributes.get();
        if (!out.empty() && (out.back().attributes == set || *set == *out.back().attributes))
            out.back().length = end - out.back().location;
        else
            out.push_back(RunView{s.pieces[k].start, end - s.pieces[k].start, set});
    }
    return out;
}

AttributeSet AttributedString::attributesAt(std::size_t index) const {
    const Storage& s = *storage_;
    // pieceAt needs a position inside the text; anything beyond it, and any index into an empty
    // string, gets an empty set.
    if (index >= s.text.size()) return {};
    return *s.pieces[s.pieceAt(index)].attributes;
}

}  // namespace rg
