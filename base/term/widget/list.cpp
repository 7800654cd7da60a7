/*
 * Implements the filterable list. Typed keys edit the filter, and refilter rebuilds visible_ as
 * indexes into items_, then clamps the cursor. View draws the page that holds the cursor.
 * SelectedItem, Page, paging and drawing all read visible_ through cursor_, so SetItems and
 * SetFilterText both end in refilter. The delegate draws each item, and its Height and spacing
 * decide how many items fit on a page.
 */
#include "base/term/widget/list.h"

#include <algorithm>

#include "base/strfmt/strfmt.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace nuvrel::base::term {

namespace {

// Lowercases the whole string first, then decodes it rune by rune, so matching compares code
// points rather than UTF-8 bytes.
std::u32string lowerRunes(std::string_view s) {
  const std::string lower = ToLower(s);
  std::u32string out;
  for (std::size_t i = 0; i < lower.size();) {
    const DecodedRune d = DecodeRune(std::string_view(lower).substr(i));
    out += d.rune;
    i += d.width;
  }
  return out;
}

// Cuts to width cells with an ellipsis, then pads with spaces, so each row of an item is exactly
// width cells wide.
std::string fit(std::string_view s, int width) {
  std::string line = Truncate(s, width, "…");
  const int pad = width - Width(line);
  if (pad > 0) line.append(static_cast<std::size_t>(pad), ' ');
  return line;
}

}  // namespace

// A greedy in-order match: each filter rune is searched for just after the previous hit. Example:
// "compact" with "cmp" finds c at 0, m at 2 and p at 4, so it matches. With "pmc", p is found at 4
// and no m comes after it, so it fails. An empty filter matches anything.
bool FilterMatches(std::string_view value, std::string_view filter) {
  const std::u32string v = lowerRunes(value), f = lowerRunes(filter);
  std::size_t at = 0;
  for (char32_t r : f) {
    at = v.find(r, at);
    if (at == std::u32string::npos) return false;
    ++at;
  }
  return true;
}

std::string ListDelegate::Render(const ListItem& item, bool selected, int width) const {
  // Both leads take two cells, so the text is fitted to the width minus two, and never to less
  // than one cell.
  const std::string lead = selected ? "│ " : "  ";
  const int w = std::max(1, width - 2);
  std::string out = (selected ? selected_title : normal_title).Render(lead + fit(item.Title(), w));
  if (show_description) {
    out += '\n';
    out += (selected ? selected_desc : normal_desc).Render(lead + fit(item.Description(), w));
  }
  return out;
}

List::List(std::vector<std::shared_ptr<ListItem>> items, int width, int height)
    : items_(std::move(items)), width_(width), height_(height) {
  refilter(nullptr);
}

void List::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
}

void List::SetItems(std::vector<std::shared_ptr<ListItem>> items) {
  // Read before items_ is replaced, because visible_ still holds indexes into the old vector.
  const auto keep = SelectedItem();
  items_ = std::move(items);
  refilter(keep);
}

void List::SetFilterText(std::string text) {
  filter_ = std::move(text);
  // The cursor returns to the top on every filter change, so the first match is selected; that is
  // a whole-piece match when there is one.
  cursor_ = 0;
  refilter(nullptr);
}

void List::refilter(const std::shared_ptr<ListItem>& keep) {
  visible_.clear();
  // With filtering off or an empty filter, every item is visible in its own order.
  if (!filtering_enabled || filter_.empty()) {
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) visible_.push_back(i);
  } else {
    // Items holding the filter as one piece come first; those that hold its
    // letters only in order follow. Each group keeps the items' order.
    std::vector<int> loose;
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
      const std::string value = items_[i]->FilterValue();
      if (ContainsFold(value, filter_)) {
        visible_.push_back(i);
      } else if (FilterMatches(value, filter_)) {
        loose.push_back(i);
      }
    }
    visible_.insert(visible_.end(), loose.begin(), loose.end());
  }
  // Looks for the kept item by identity first, then by equal title and filter value, so a list
  // rebuilt from new objects keeps its selection. If neither is visible, the old index stays and
  // is clamped below.
  if (keep != nullptr) {
    const auto same = [&](int i) { return items_[i] == keep; };
    const auto equal = [&](int i) {
      return items_[i]->Title() == keep->Title() && items_[i]->FilterValue() == keep->FilterValue();
    };
    auto it = std::find_if(visible_.begin(), visible_.end(), same);
    if (it == visible_.end()) it = std::find_if(visible_.begin(), visible_.end(), equal);
    if (it != visible_.end()) cursor_ = static_cast<int>(it - visible_.begin());
  }
  // Keeps cursor_ inside visible_; with nothing visible it becomes 0, and SelectedItem then
  // returns null.
  cursor_ = std::clamp(cursor_, 0, std::max(0, static_cast<int>(visible_.size()) - 1));
}

std::vector<std::shared_ptr<ListItem>> List::VisibleItems() const {
  std::vector<std::shared_ptr<ListItem>> out;
  for (int i : visible_) out.push_back(items_[i]);
  return out;
}

std::shared_ptr<ListItem> List::SelectedItem() const {
  if (visible_.empty()) return nullptr;
  // refilter and Select keep cursor_ in range, so this index is valid whenever visible_ is
  // non-empty.
  return items_[visible_[cursor_]];
}

void List::Select(int index) {
  // Same clamp as refilter: -1 becomes 0, and anything past the end becomes the last visible
  // index.
  cursor_ = std::clamp(index, 0, std::max(0, static_cast<int>(visible_.size()) - 1));
}

int List::PerPage() const {
  // Title or filter line and a blank row above, the page dots below.
  int rows = height_ - 3;
  if (show_status_bar) --rows;
  if (show_help) --rows;
  // Items after the first each need Height plus spacing rows; adding one spacing to the rows
  // accounts for the gap the first item lacks. Example: height 10 with no status bar or help
  // leaves 7 rows, and with Height 2 and spacing 1 that gives (7+1)/3 = 2 items. A page always
  // holds at least one item.
  return std::max(1, (rows + delegate.spacing) / (delegate.Height() + delegate.spacing));
}

int List::TotalPages() const {
  const int n = static_cast<int>(visible_.size());
  // Ceiling division with at least one page, even when nothing is visible; 5 items at 2 per page
  // give 3 pages.
  return std::max(1, (n + PerPage() - 1) / PerPage());
}

Cmd List::Update(const Msg& msg) {
  const auto* key = msg.As<KeyMsg>();
  // Presses and repeats act; releases and non-key messages return an empty Cmd.
  if (key == nullptr || key->event == KeyEvent::kRelease) return {};
  const int last = std::max(0, static_cast<int>(visible_.size()) - 1);
  if (keys.up.Matches(*key)) {
    Select(cursor_ - 1);
  } else if (keys.down.Matches(*key)) {
    Select(cursor_ + 1);
  } else if (keys.prev_page.Matches(*key)) {
    // Going back a page may fall below zero, which Select clamps to the first item.
    Select(cursor_ - PerPage());
  } else if (keys.next_page.Matches(*key)) {
    Select(std::min(last, cursor_ + PerPage()));
  } else if (keys.go_to_start.Matches(*key)) {
    Select(0);
  } else if (keys.go_to_end.Matches(*key)) {
    Select(last);
  } else if (!filtering_enabled) {
    return {};
  } else if (keys.clear_filter.Matches(*key)) {
    SetFilterText("");
  } else if (key->String() == "backspace") {
    if (!filter_.empty()) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx), so the whole last rune is removed,
      // not only its final byte.
      std::size_t cut = filter_.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(filter_[cut]) & 0xC0) == 0x80) --cut;
      SetFilterText(filter_.substr(0, cut));
    }
  } else if (!key->text.empty() && (key->mods & (kModCtrl | kModAlt | kModSuper)) == 0 &&
             key->code != kKeyEnter && key->code != kKeyTab && key->code != kKeyEsc) {
    // Drops control bytes and DEL from the typed text; the bytes of multi-byte runes are all at
    // least 0x80 and are kept.
    std::string typed;
    for (char c : key->text) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) typed += c;
    }
    if (!typed.empty()) SetFilterText(filter_ + typed);
  }
  // No key quits: the application owning the list decides what closes it.
  return {};
}

std::string List::View() const {
  std::vector<std::string> rows;
  const bool filtering = filtering_enabled && !filter_.empty();
  // The top row shows the active filter behind a slash, otherwise the title, both cut to the
  // width.
  rows.push_back(filtering ? filter_style.Render(Truncate("/" + filter_, width_, "…"))
                           : title_style.Render(Truncate(title, width_, "…")));
  rows.push_back("");
  const int per_page = PerPage();
  // The page drawn is the one that holds the cursor, so moving the cursor is what turns pages.
  const int start = Page() * per_page;
  const int end = std::min(static_cast<int>(visible_.size()), start + per_page);
  if (visible_.empty()) rows.push_back(status_style.Render(filtering ? "No matches" : "No items"));
  for (int i = start; i < end; ++i) {
    if (i > start) {
      for (int s = 0; s < delegate.spacing; ++s) rows.push_back("");
    }
    // The delegate returns an item's rows joined by newlines; they are split here so each becomes
    // its own output row.
    for (std::string& r :
         Split(delegate.Render(*items_[visible_[i]], i == cursor_, width_), "\n")) {
      rows.push_back(std::move(r));
    }
  }
  // The page line appears only when there is more than one page.
  if (TotalPages() > 1) {
    rows.push_back(pagination_style.Render(Sprintf("%d/%d", Page() + 1, TotalPages())));
  }
  if (show_status_bar) {
    // While filtering, visible items are counted against all items, as in "2 of 5 items".
    const std::string count = filtering
                                  ? Sprintf("%d of %d items", static_cast<int>(visible_.size()),
                                            static_cast<int>(items_.size()))
                                  : Sprintf("%d items", static_cast<int>(items_.size()));
    rows.push_back(status_style.Render(count));
  }
  if (show_help) {
    // A fresh Help built here draws every part in help_style and lists five of the bindings.
    Help help;
    help.width = width_;
    help.key_style = help.desc_style = help.separator_style = help_style;
    rows.push_back(
        help.View({keys.up, keys.down, keys.prev_page, keys.next_page, keys.clear_filter}));
  }
  return Join(rows, "\n");
}

}  // namespace nuvrel::base::term
