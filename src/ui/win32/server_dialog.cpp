#include "server_dialog.hpp"

#include <ctime>
#include <utility>

#include "app/commands.hpp"
#include "app/mutes.hpp"
#include "app/port_mapping/port_mapping_service.hpp"
#include "app/rcon_settings.hpp"
#include "app/setting_table.hpp"
#include "app/settings.hpp"
#include "app/status_settings.hpp"
#include "resource.h"
#include "ui/chat/chat_commands.hpp"
#include "ui/rcon/remote_console.hpp"
#include "ui/web/status_page.hpp"

namespace quorvane::win32 {

ServerDialog::ServerDialog(HINSTANCE instance, RelayApp& app, std::vector<std::string> notes)
    : instance_(instance),
      icon_(LoadIconA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME))),
      app_(app),
      notes_(std::move(notes)),
      controller_(app, host_),
      commands_(controller_, host_),
      engine_(app, OperatorCommands()) {}

INT_PTR ServerDialog::Run() {
  return DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_SERVER_DIALOG), nullptr, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK ServerDialog::DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
  auto* self = reinterpret_cast<ServerDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages before WM_INITDIALOG (WM_SETFONT) get the default handling.
  if (self == nullptr) return FALSE;
  return self->HandleMessage(hwnd, message, wparam, lparam);
}

INT_PTR ServerDialog::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog(hwnd);
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == IDM_ABOUTBOX) {
        DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_ABOUTBOX), hwnd, AboutProc, 0);
        return TRUE;
      }
      return FALSE;
    case WM_PAINT:
      if (!IsIconic(hwnd)) return FALSE;
      PaintMinimised(hwnd);
      return TRUE;
    case WM_QUERYDRAGICON:
      // One of the messages whose dialog-procedure result is the answer.
      return reinterpret_cast<INT_PTR>(icon_);
    case WM_COMMAND:
      return OnCommand(hwnd, LOWORD(wparam), HIWORD(wparam)) ? TRUE : FALSE;
    case kRunPostedMessage:
      host_.RunPosted();
      return TRUE;
    case WM_DESTROY:
      host_.Detach();
      {
        std::lock_guard lock(door_->mutex);
        door_->dialog = nullptr;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR ServerDialog::OnInitDialog(HWND hwnd) {
  host_.Attach(hwnd);
  commands_.SetDialog(hwnd);

  // "Info über Quorvane..." at the end of the system menu.
  if (HMENU system_menu = GetSystemMenu(hwnd, FALSE); system_menu != nullptr) {
    char text[256] = {};
    if (LoadStringA(instance_, IDS_ABOUTBOX, text, static_cast<int>(sizeof text)) > 0) {
      AppendMenuA(system_menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuA(system_menu, MF_STRING, IDM_ABOUTBOX, text);
    }
  }

  SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageA(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

  const std::string settings_path = DefaultSettingsPath();
  controller_.OnInitDialog(settings_path);
  // The status page starts after the event log exists, so its start line
  // (or why it did not start) shows there; so do the settings that could
  // not be read.
  const StatusSettings status = ReadStatusSettings(settings_path, notes_);
  const RconSettings remote = ReadRconSettings(settings_path, notes_);
  SettingValues values;
  ReadSettingsSection(settings_path, kMessagesSection, notes_, values);
  ReadSettingsSection(settings_path, kChatSection, notes_, values);
  ReadSettingsSection(settings_path, kAccessSection, notes_, values);
  ReadSettingsSection(settings_path, portmap::kNetworkSection, notes_, values);
  if (const auto map = controller_.AskToMapPortOnce()) values.mapping.enabled = *map;
  for (const auto& note : notes_) controller_.AddEvent(note, std::time(nullptr));
  notes_.clear();
  web::EnableStatusPage(app_, status);
  EnableRemoteConsole(remote);
  EnablePlayerMessages(app_, values.messages, settings_path);
  // Before any start, so that the first player is already held.
  EnableAccess(app_, values.access, values.chat.prefix, settings_path, values.ban_check_period);
  chat::EnableTextGates(app_, values.chat, values.chat_limit, values.access.private_mode,
                        MuteFilePathFor(BanFilePathFor(settings_path)));
  portmap::EnablePortMapping(app_, values.mapping);
  // TRUE: the dialog manager puts the focus on the first tab stop, Port.
  return TRUE;
}

void ServerDialog::EnableRemoteConsole(const RconSettings& settings) {
  {
    std::lock_guard lock(door_->mutex);
    door_->dialog = this;
  }
  // A command is posted to the dialog's thread and runs there through the
  // engine, as the console runs typed lines; once the dialog has closed,
  // nothing reaches it.
  rcon::EnableRemoteConsole(
      app_, settings, [door = door_](std::string source, std::string line, Reply reply) {
        std::lock_guard lock(door->mutex);
        ServerDialog* const dialog = door->dialog;
        if (dialog == nullptr) return;
        dialog->host_.PostToHost(
            [dialog, source = std::move(source), line = std::move(line), reply = std::move(reply)] {
              dialog->engine_.Run(Caller{Role::kOperator, &dialog->commands_, source}, line, reply);
            });
      });
}

bool ServerDialog::OnCommand(HWND hwnd, int id, int code) {
  switch (id) {
    case IDC_STARTSTOP:
      if (code != BN_CLICKED) return false;
      controller_.OnStartStop();
      return true;
    case IDC_PORT:
      if (code != EN_CHANGE) return false;
      controller_.OnPortChange();
      return true;
    case IDC_USERS:
      if (code != EN_CHANGE) return false;
      controller_.OnUsersChange();
      return true;
    case IDCANCEL:
      // Exit button, Escape and the close box.
      controller_.ReportProgramEnd("the window was closed");
      EndDialog(hwnd, IDCANCEL);
      return true;
    default:
      return false;
  }
}

void ServerDialog::PaintMinimised(HWND hwnd) {
  PAINTSTRUCT paint{};
  const HDC dc = BeginPaint(hwnd, &paint);
  SendMessageA(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const int cx = GetSystemMetrics(SM_CXICON);
  const int cy = GetSystemMetrics(SM_CYICON);
  RECT rect{};
  GetClientRect(hwnd, &rect);
  const int x = (static_cast<int>(rect.right - rect.left) - cx + 1) / 2;
  const int y = (static_cast<int>(rect.bottom - rect.top) - cy + 1) / 2;
  DrawIcon(dc, x, y, icon_);
  EndPaint(hwnd, &paint);
}

INT_PTR CALLBACK ServerDialog::AboutProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      // OK or Enter (IDOK), Escape or the close box (IDCANCEL).
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(hwnd, LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace quorvane::win32
