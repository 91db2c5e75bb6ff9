/* A small suite run by tkit_test as a child process; written in C so the
 * framework's header is compiled as C too. Every fixture and body prints one
 * line, so the order can be read from the output. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/tkit.h"

/* Registers folders and cases that pass, fail or abort on purpose, runs those the command line
   selects and returns the run's result as the exit code. main builds the whole tree before
   tkit_run, and the fixtures and bodies are reached only through it. In C1 the set-up, body and
   teardown share one cookie, which the first fixture creates and its teardown, run last, destroys.
   Exit codes 100 to 103 report a failure of main's own calls, apart from the 0, 1 and 2 that
   tkit_test expects from a run. */
typedef struct sample_cookie {
  uint32_t words[64];
} sample_cookie;

static void f1_setup_a(void) { tkit_printf("setup F1 a\n"); }
static void f1_teardown_a(void) { tkit_printf("teardown F1 a\n"); }
static void f1_setup_b(void) { tkit_printf("setup F1 b\n"); }

static void c1_setup(void) {
  sample_cookie *c = tkit_create_cookie(sizeof *c);
  size_t i;
  int zero = 1;
  /* Folds all 64 words into one flag, so a dirty cookie gives one failed check, not one per word. */
  for (i = 0; i < 64; ++i) zero = zero && c->words[i] == 0;
  tkit_check(zero, "cookie not zero-filled\n");
  c->words[0] = 1234;
  tkit_printf("setup C1 1\n");
}
static void c1_setup2(void) { tkit_printf("setup C1 2\n"); }
static void c1_teardown(void) {
  sample_cookie *c = tkit_get_cookie();
  tkit_printf("teardown C1 1 cookie %u\n", c != NULL ? c->words[0] : 0u);
  tkit_destroy_cookie();
}
static void c1_teardown2(void) { tkit_printf("teardown C1 2\n"); }
static void c1_body(void) {
  sample_cookie *c = tkit_get_cookie();
  tkit_printf("body C1 cookie %u\n", c != NULL ? c->words[0] : 0u);
  /* The teardown prints 5678, which shows that it sees the body's write and not a fresh copy. */
  if (c != NULL) c->words[0] = 5678;
  tkit_pass();
}

static void c2_body(void) {
  tkit_printf("body C2 X=%d Y=%d\n", tkit_get_int_var("X", 0, 5), tkit_get_int_var("Y", 0, -1));
}

static void fails_body(void) {
  tkit_check(1 + 1 == 2, "never printed\n");
  /* Place and line are literals, so the expected report line stays the same when this file is
     edited. */
  tkit_check_(0, 0, "sample.c", "fails_body", 77, "expected failure %d\n", 42);
  tkit_printf("body FAILS goes on\n");
}

static void aborts_body(void) {
  tkit_printf("body ABORTS\n");
  /* tkit_check returns its condition, so the failure is already recorded when abort ends the
     process. */
  if (!tkit_check(0, "fatal %d\n", 7)) abort();
}

static void setup_fails(void) {
  tkit_printf("setup SETUP_FAILS\n");
  tkit_check(0, "set-up refused\n");
}
static void setup_fails_teardown(void) { tkit_printf("teardown SETUP_FAILS\n"); }
static void never_body(void) { tkit_printf("body that must not run\n"); }

static void no_cookie_body(void) {
  if (tkit_get_cookie() == NULL) tkit_printf("no cookie\n");
}

static void f2_setup(void) { tkit_printf("setup F2\n"); }
static void f2_teardown(void) { tkit_printf("teardown F2\n"); }
static void d1_body(void) { tkit_printf("body D1\n"); }

static void f3_setup(void) {
  tkit_printf("setup F3\n");
  /* Any value of the variable, even an empty one, fails the set-up. */
  tkit_check(getenv("TKIT_SAMPLE_F3_FAIL") == NULL, "folder set-up refused\n");
}
static void f3_teardown(void) { tkit_printf("teardown F3\n"); }
static void e1_body(void) { tkit_printf("body E1\n"); }

static void empty_setup(void) { tkit_printf("setup of a folder without cases\n"); }

int main(int argc, char **argv) {
  tkit *h = NULL;
  tkit_item *f1, *f2, *f3, *empty, *c;
  int rc;
  if (tkit_create(&h) != 0) return 100;

  f1 = tkit_create_test_folder(h, 0, "F1", "first folder");
  tkit_add_fixture(f1, f1_setup_a, f1_teardown_a);
  tkit_add_fixture(f1, f1_setup_b, NULL);
  f2 = tkit_create_test_folder(h, 0, "F2", "second folder");
  tkit_add_fixture(f2, f2_setup, f2_teardown);
  empty = tkit_create_test_folder(h, 0, "EMPTY", "folder without cases");
  /* With no case in this folder its set-up must stay silent in every run. */
  tkit_add_fixture(empty, empty_setup, NULL);
  f3 = tkit_create_test_folder(h, 0, "F3", "folder whose set-up may fail");
  tkit_add_fixture(f3, f3_setup, f3_teardown);
  if (tkit_create_test_folder(h, 0, "F1", "taken") != NULL) return 101;

  /* The last argument enables the case; one registered with 0 runs only when the command line
     names it. */
  c = tkit_create_test_case(h, f1, "C1", "fixtures and cookie", c1_body, 1);
  tkit_add_fixture(c, c1_setup, c1_teardown);
  tkit_add_fixture(c, c1_setup2, c1_teardown2);
  tkit_create_test_case(h, f1, "C2", "variables", c2_body, 1);
  tkit_create_test_case(h, f1, "FAILS", "a failed check", fails_body, 1);
  tkit_create_test_case(h, f1, "ABORTS", "a failed check and abort", aborts_body, 0);
  c = tkit_create_test_case(h, f1, "SETUP_FAILS", "a failed set-up", never_body, 0);
  tkit_add_fixture(c, setup_fails, setup_fails_teardown);
  tkit_create_test_case(h, f1, "NO_COOKIE", "cookie asked without one", no_cookie_body, 0);
  tkit_create_test_case(h, f2, "D1", "second folder's case", d1_body, 1);
  tkit_create_test_case(h, f3, "E1", "third folder's case", e1_body, 1);
  tkit_create_test_case(h, f3, "E2", "third folder's other case", e1_body, 1);
  /* Case names must be unique within their folder, so a second D1 in F2 has to return NULL. */
  if (tkit_create_test_case(h, f2, "D1", "taken", d1_body, 1) != NULL) return 102;

  rc = tkit_run(argc, argv, h);
  tkit_destroy(&h);
  /* tkit_destroy takes the handle's address and has to leave it NULL. */
  if (h != NULL) return 103;
  tkit_printf("run returned %d\n", rc);
  return rc;
}
