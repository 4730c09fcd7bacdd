// Resource ids of the dialog tests' templates.
#pragma once
#define IDD_TEST_DIALOG 201
#define IDC_TEST_NAME   1001
