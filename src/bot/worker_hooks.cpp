#include "bot/worker.h"

namespace tarvik::bot {

// The alert evaluations, the usage replies and the history sampler plug in
// here; a member left empty is skipped by the loop.
WorkerHooks defaultWorkerHooks() { return {}; }

}  // namespace tarvik::bot
