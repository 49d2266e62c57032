#pragma once

// The shell's windows and what the pages reach through them. Owns the web profile, both windows
// (created hidden, each loading its page) and their bridges.
//
// ShowWindow, Emit, DeliverLinks and RequestExit may be called from any thread; they run on the
// GUI thread's event loop. Everything else belongs to the GUI thread.

#include <QtCore/QObject>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/asset_table.h"
#include "desktop/shell/keychain.h"

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace ostrel::desktop {

class AssetSchemeHandler;
class Bridge;

// What the commands read of the sidecars' supervision, as JSON text. Empty until set-up has built
// the readiness gate and the monitor; the commands fail until then.
struct SupervisionReadout {
  std::function<std::string()> boot_failures;
  std::function<std::string()> supervision_state;
};

class Shell : public QObject {
  Q_OBJECT

 public:
  Shell(const AssetTable& assets, const std::filesystem::path& data_directory,
        std::vector<std::string> start_links);
  ~Shell() override;

  // Creates both windows, hidden, each loading its page.
  void CreateWindows();

  // Whether the window is shown on screen.
  bool OnScreen(const std::string& label) const;

  // Hides every other window, then shows and focuses `label`. Unknown labels are logged. The main
  // window goes on screen once its page has drawn (a few frames, a second at most), so that its
  // first frame on screen is the page, never an empty one.
  void ShowWindow(const std::string& label);

  // Sends an event to the listeners of every window, or of the window `target`.
  void Emit(const std::string& event, const std::string& payload_json,
            std::optional<std::string> target = std::nullopt);

  // Links of the deep-link scheme that reached the running shell.
  void DeliverLinks(std::vector<std::string> links);

  // Ends the event loop; with `restart`, the process starts again once it has cleaned up.
  void RequestExit(int status, bool restart);
  bool restart_requested() const { return restart_requested_; }

  void SetSupervisionReadout(SupervisionReadout readout);
  const SupervisionReadout& supervision() const { return supervision_; }

  Keychain& keychain() { return keychain_; }
  const std::vector<std::string>& start_links() const { return start_links_; }
  QWidget* window(const std::string& label) const;
  QWebEnginePage* page(const std::string& label) const;

  // For the window that shows a page: its widget.
  QWidget* WindowOf(const Bridge& bridge) const;

 private:
  struct Window;

  const AssetTable& assets_;
  Keychain keychain_;
  std::vector<std::string> start_links_;
  SupervisionReadout supervision_;
  bool restart_requested_ = false;
  QWebEngineProfile* profile_ = nullptr;  // deleted after the views, or recent storage is lost
  std::unique_ptr<AssetSchemeHandler> scheme_handler_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
};

}  // namespace ostrel::desktop
