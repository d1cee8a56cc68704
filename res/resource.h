// Resource ids of Quorvane.exe, shared by quorvane.rc and the Win32 front
// end (src/ui/win32 maps the controller's views to the control ids).
#ifndef QUORVANE_RES_RESOURCE_H
#define QUORVANE_RES_RESOURCE_H

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_SERVER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_EVENTLOG 1000
#define IDC_PORT 1001
#define IDC_STARTSTOP 1002
#define IDC_USERLIST 1007
#define IDC_USERS 1008

// System menu command of the about box (below 0xF000, low four bits clear).
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif
