/* Rate-limited e-mail alerts handed to an outside mail service through
 * the request FIFO "/tmp/mailerfifo" and one body file per alert. */
#ifndef TESSALD_RUNTIME_ALERT_H
#define TESSALD_RUNTIME_ALERT_H

#ifdef __cplusplus
extern "C" {
#endif

#define ALERT_MAILER_FIFO "/tmp/mailerfifo"
#define ALERT_UNIT_NUMBER "000000"
#define ALERT_MAX_PER_WINDOW 3
#define ALERT_WINDOW_SEC 10

/* Queues an alert about a logged error; failures go to the system log only. */
void sendEmailAlert(int priority, const char *timeText, const char *message);

/* Clears the rate limiter (tests). */
void alertReset(void);

#ifdef __cplusplus
}
#endif
#endif
