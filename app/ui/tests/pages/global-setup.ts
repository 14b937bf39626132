import { existsSync } from "node:fs";
import { resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { serveDist } from "./server";

declare module "vitest" {
  export interface ProvidedContext {
    baseUrl: string;
  }
}

export default async function setup(project: TestProject) {
  const dist = resolve(import.meta.dirname, "../../dist");
  if (!existsSync(resolve(dist, "index.html"))) {
    throw new Error(`no build in ${dist}: run "npm run build" first`);
  }
  const server = await serveDist(dist);
  project.provide("baseUrl", server.url);
  return () => server.close();
}
