#pragma once
// Small text rules that every driver operation shares: picking the first
// usable value, joining detail parts, prefix tests of completion menus, and
// making outside text safe to show in a one-line menu row.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::tui::gatewaydriver {

// The first value that is not blank, trimmed; empty when all are.
std::string firstNonBlank(std::initializer_list<std::string_view> values);

// The values trimmed, blank ones dropped, order kept.
std::vector<std::string> compactNonEmpty(const std::vector<std::string_view>& values);

// Whether `query` is empty or some non-blank field, trimmed and lower-cased,
// starts with it. The query is taken as given: callers pass it trimmed and
// lower-cased.
bool hasSlashArgPrefix(std::string_view query, std::initializer_list<std::string_view> fields);

// Text from files, sessions or agents as one menu row shows it: escape
// sequences and control characters out, line feeds as blanks. Only for what
// is shown; what is inserted or opened stays exact.
std::string menuText(std::string_view text);

// The detail of a row: the non-blank parts, each made safe to show, joined
// by " · ".
std::string menuDetail(const std::vector<std::string_view>& parts);

}  // namespace nuvrel::tui::gatewaydriver
