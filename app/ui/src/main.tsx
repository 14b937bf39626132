import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { LucideProvider } from "lucide-react";
import "./styles.css";
import { MainWindow } from "./views/MainWindow";
import { ToastPage } from "./views/ToastPage";

// Files dragged in from outside are reported by the shell; the page itself
// must never open a dropped file in place of the interface.
for (const type of ["dragover", "drop"] as const) {
  window.addEventListener(type, (event) => event.preventDefault());
}

const query = new URLSearchParams(window.location.search);
const toast = query.get("route") === "toast";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LucideProvider strokeWidth={1.8}>
      {toast ? <ToastPage jobParam={query.get("job")} /> : <MainWindow />}
    </LucideProvider>
  </StrictMode>,
);
