#pragma once
// Which scene graph draws the windows. Where the only OpenGL is a software
// rasterizer (no GPU: virtual machines, remote desktops, Xvfb), Qt Quick's
// software renderer costs far less: it repaints only the parts of the window
// that changed, where OpenGL repaints the whole window on every frame.

class QQmlEngine;

namespace talvane::app {

// Before the first window: picks Qt Quick's software renderer when OpenGL
// renders on the processor. A renderer asked for in the environment
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is kept, and so is a platform that
// draws nowhere (offscreen, minimal).
void ChooseSceneGraph();

// Material's raised controls draw their background through a shader effect,
// which the software renderer cannot draw: the background would be lost.
// Under it, engine gets a flat stand-in for that effect.
void AdaptEngine(QQmlEngine& engine);

}  // namespace talvane::app
