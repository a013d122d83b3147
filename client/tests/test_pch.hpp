// Heavy headers of the client's test programs, compiled once: the client's
// own set, GoogleTest and the Qt Quick headers most tests use. QtTest is
// left out: its headers test macros that differ between the programs.
#pragma once
#include "client/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
