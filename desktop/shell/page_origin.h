#pragma once

// Where the windows' pages come from: the shell's built-in origin, or, in a development build, the
// console's development server, so that a change to the console shows without rebuilding the
// shell. Everything that trusts a page (navigation, the bridge's commands) asks IsPageOrigin.

#include <QtCore/QUrl>

#include <string_view>

namespace ostrel::desktop {

// The address that a window loads for `page`, a key of the asset table without its "/".
QUrl PageUrl(std::string_view page);

// Whether `url` lies on the origin that PageUrl serves from.
bool IsPageOrigin(const QUrl& url);

}  // namespace ostrel::desktop
