/*
 * Hands out a function-local static, built once even when first calls race.
 */
#include "notify-adapter.h"

Notify_Adapter& Notify_Adapter::instance() {
  static Notify_Adapter adapter;
  return adapter;
}
