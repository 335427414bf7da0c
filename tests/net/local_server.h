#pragma once
// The test HTTP server now lives with the other shared test pieces.
#include "support/local_server.h"
