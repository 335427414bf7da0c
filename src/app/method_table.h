#pragma once
// The page-callable methods of App, as the bridge's table.
#include "app/app.h"
#include "server/method_table.h"

namespace kelvo::app {

server::MethodTable methodTable(const App& app);

}  // namespace kelvo::app
