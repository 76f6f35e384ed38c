// The firmware's Error_Handler for the tests that link firmware set-up
// functions without the application: it throws, so a test sees where the
// set-up gave up instead of spinning for ever.
#include "test_clock_fixture.h"

extern "C" void Error_Handler(void) { throw clockmem_test::ErrorHandlerCalled{}; }
