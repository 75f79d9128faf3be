// The DCRNN configuration and model record are the forecaster's own types;
// the stored form is declared over their members.
#pragma once

#include "graph_st/dcrnn/dcrnn.hpp"
