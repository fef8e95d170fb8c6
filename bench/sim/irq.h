// Interrupt request lines from the peripherals to the processor's NVIC.
#pragma once

namespace bench {

class IrqSink {
 public:
  virtual ~IrqSink() = default;
  // Level of device interrupt line `irq` (0..81). A line held high keeps its interrupt
  // pending, as on the NVIC; a pulse (high then low) leaves it pending once.
  virtual void set_irq_level(int irq, bool level) = 0;
};

}  // namespace bench
