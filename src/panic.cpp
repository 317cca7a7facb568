/*
 * Turns failed internal checks into a thrown Panic carrying the message.
 */
#include "panic.h"

namespace tervane {

void panic(const std::string& what) { throw Panic(what); }

}  // namespace tervane
