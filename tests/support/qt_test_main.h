#pragma once

// A Qt Test main for widget tests: the process gets its own temporary HOME
// and XDG folders (and the offscreen platform) before the application
// object exists.

#include <QApplication>
#include <QTest>

#include "support/isolation.h"

#define VANTREL_QTEST_MAIN(TestClass)           \
    int main(int argc, char** argv) {           \
        vantrel_test::isolate_environment();    \
        QApplication application(argc, argv);   \
        TestClass test;                         \
        return QTest::qExec(&test, argc, argv); \
    }
