/*
 * run() blocks in exec() until quit() or exit() ends the loop.
 */
#include "handler-thread.h"

HandlerThread::HandlerThread(QObject* parent) : QThread(parent) {}

void HandlerThread::run() { exec(); }
