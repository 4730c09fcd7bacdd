// The skin files the pages and their dialogs load, relative to the skin
// folder. The skin check reads this table.
#pragma once

namespace pageskinfiles {

inline constexpr wchar_t kNoticeDialog[] = L"Common\\Dialog3.jpg";

inline constexpr const wchar_t* kAll[] = {kNoticeDialog};

}  // namespace pageskinfiles
