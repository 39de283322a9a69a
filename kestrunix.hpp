// Kestrunix, the synthesis kit: the engine state and its tables, the kind pattern and registry,
// the control-block scheduler, the trigger rows, the gain ramp bank and every unit kind. A piece
// includes this one header and links the kestrunix library.
#pragma once

#include "engine/engine.hpp"
#include "engine/frame.hpp"
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "engine/scheduler.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/envelope.hpp"
#include "kit/generators.hpp"
#include "kit/kit.hpp"
#include "kit/osc.hpp"
#include "kit/player.hpp"
#include "kit/ramp.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/table.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"
