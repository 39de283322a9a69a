// Kestrunix, the synthesis kit: the engine and its tables, the stream's format, the error reporter,
// the kind pattern and registry, the control-block scheduler, the trigger rows, the gain ramp bank,
// every unit kind and a WAV file writer. A piece includes this one header and links the kestrunix
// library.
#pragma once

#include "engine/engine.hpp"
#include "engine/errors.hpp"
#include "engine/format.hpp"
#include "engine/frame.hpp"
#include "engine/kind_list.hpp"
#include "engine/kinds.hpp"
#include "engine/line.hpp"
#include "engine/numeric.hpp"
#include "engine/scheduler.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/envelope.hpp"
#include "kit/generators.hpp"
#include "kit/osc.hpp"
#include "kit/player.hpp"
#include "kit/ramp.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/table.hpp"
#include "kit/trigger.hpp"
#include "kit/units.hpp"
#include "kit/voice.hpp"
#include "kit/wav_writer.hpp"
