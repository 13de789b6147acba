#pragma once
// The application's services, each registered as a plugin of the shell.

#include <memory>

#include "shell/app.h"

#include "services/deep_link/deep_link.h"
#include "services/opener/opener.h"
#include "services/process/process.h"
#include "services/reporting/sentry_plugin.h"
#include "services/updater/updater.h"
#include "services/web_auth/web_auth.h"
