// The message map of the test helpers' plain window.
#include "ui_test.h"

namespace uitest {

BEGIN_MESSAGE_MAP(CColourWnd, CWnd)
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

}  // namespace uitest
