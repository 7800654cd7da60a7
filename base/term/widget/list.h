#pragma once
// A selectable list with a filter typed straight into it: items drawn by a
// delegate (title and description), pages sized to the height, a title or
// filter line, a status bar and a help line.

#include <memory>
#include <string>
#include <vector>

#include "base/term/model.h"
#include "base/term/style/style.h"
#include "base/term/widget/help.h"
#include "base/term/widget/key.h"

namespace nuvrel::base::term {

// What the list shows and filters on; applications find their own kinds of
// item with dynamic_cast.
class ListItem {
 public:
  virtual ~ListItem() = default;
  virtual std::string Title() const = 0;
  virtual std::string Description() const { return ""; }
  // The text the filter matches; the title unless an item says otherwise.
  virtual std::string FilterValue() const { return Title(); }
};

// A plain item with all three texts given.
class SimpleItem : public ListItem {
 public:
  SimpleItem(std::string title, std::string desc, std::string filter = "")
      : title_(std::move(title)), desc_(std::move(desc)), filter_(std::move(filter)) {}
  std::string Title() const override { return title_; }
  std::string Description() const override { return desc_; }
  std::string FilterValue() const override { return filter_.empty() ? title_ : filter_; }

 private:
  std::string title_, desc_, filter_;
};

// Draws each item as a title row and a description row, items apart by
// `spacing` blank rows.
struct ListDelegate {
  bool show_description = true;
  int spacing = 1;
  Style normal_title, normal_desc, selected_title, selected_desc;

  int Height() const { return show_description ? 2 : 1; }
  std::string Render(const ListItem& item, bool selected, int width) const;
};

struct ListKeyMap {
  KeyBinding up{{"up", "ctrl+p"}, "↑", "up"};
  KeyBinding down{{"down", "ctrl+n"}, "↓", "down"};
  KeyBinding prev_page{{"pgup", "left"}, "←/pgup", "prev page"};
  KeyBinding next_page{{"pgdown", "right"}, "→/pgdn", "next page"};
  KeyBinding go_to_start{{"home"}, "home", "go to start"};
  KeyBinding go_to_end{{"end"}, "end", "go to end"};
  KeyBinding clear_filter{{"ctrl+u"}, "ctrl+u", "clear filter"};
};

// Whether `value` matches `filter`: the filter's runes appear in it in order,
// ignoring case.
bool FilterMatches(std::string_view value, std::string_view filter);

class List {
 public:
  List(std::vector<std::shared_ptr<ListItem>> items = {}, int width = 0, int height = 0);

  std::string title;
  Style title_style, filter_style, pagination_style, help_style, status_style;
  ListDelegate delegate;
  ListKeyMap keys;
  bool show_help = true;
  bool show_status_bar = true;
  bool filtering_enabled = true;

  void SetSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  // Keeps the selected item selected when it is still there (and shown).
  void SetItems(std::vector<std::shared_ptr<ListItem>> items);
  const std::vector<std::shared_ptr<ListItem>>& Items() const { return items_; }
  // The items the filter lets through, substring matches first.
  std::vector<std::shared_ptr<ListItem>> VisibleItems() const;
  std::shared_ptr<ListItem> SelectedItem() const;
  int Index() const { return cursor_; }  // among the visible items
  void Select(int index);

  const std::string& FilterText() const { return filter_; }
  void SetFilterText(std::string text);

  int PerPage() const;
  int Page() const { return cursor_ / PerPage(); }
  int TotalPages() const;

  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void refilter(const std::shared_ptr<ListItem>& keep);

  std::vector<std::shared_ptr<ListItem>> items_;
  std::vector<int> visible_;  // indexes into items_
  std::string filter_;
  int cursor_ = 0;
  int width_, height_;
};

}  // namespace nuvrel::base::term
