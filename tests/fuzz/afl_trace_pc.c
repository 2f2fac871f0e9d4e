/* Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls this hook at the
 * start of every basic block; it records the edge (previous block, this block) in AFL++'s
 * shared map like AFL's own instrumentation does. This file itself is built without the flag. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern uint32_t __afl_map_size;

static __thread uintptr_t previous_block;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t block = (uintptr_t)__builtin_return_address(0);
  block = (block >> 4) ^ (block << 8);
  uintptr_t index = (block ^ previous_block) & (uintptr_t)(__afl_map_size - 1);
  __afl_area_ptr[index]++;
  previous_block = block >> 1;
}
