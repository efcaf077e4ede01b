/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_TIMER_H
#define TESSALD_RUNTIME_TIMER_H
#endif
