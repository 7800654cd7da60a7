#include "tui/tuiapp/status_rows.h"
