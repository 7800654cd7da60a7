#include "tui/tuiapp/exploration_stage.h"
