#pragma once

#include <QtWebEngineCore/QWebEngineUrlSchemeHandler>

#include "desktop/shell/asset_table.h"

namespace ostrel::desktop {

// Registers the shell's own scheme with the engine. Call before QApplication exists.
void RegisterAssetScheme();

// Answers requests for the shell's own origin from an asset table, each page under its own
// policy. Safe to install on several profiles; the table must outlive it.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetTable& table, std::string policy, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable& table_;
  const std::string policy_;
};

}  // namespace ostrel::desktop
