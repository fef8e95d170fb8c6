# TEST ONLY, not a deliverable: expe_txrx with a deliberate extra cost, for the tests of
# `expe-bench compare`: after the press, experiment 3 waits for the next interrupt in a busy
# loop instead of sleeping (build/fw-test/mistake_busy_wait_exp3.elf).
add_mistake(busy_wait_exp3 Core/Src/main.cpp
  "        case 1:\n        case 3: sleep_until_interrupt()@SC@ break@SC@"
  "        case 1: sleep_until_interrupt()@SC@ break@SC@\n        case 3: break@SC@")
